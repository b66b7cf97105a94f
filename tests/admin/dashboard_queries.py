"""Runs every query of the Grafana dashboards in deploy/grafana against a
live Prometheus, as Grafana would send them.

Dashboard variables get the values Grafana would give them: the query
variables (label_values) are resolved against the same Prometheus, a
multi-value or "All" variable becomes the alternation of every value it
finds, and Grafana's own interval variables get fixed durations. Each
panel query must run without error and return at least one series.
"""
import json
import re

# Grafana's built-in variables; $__rate_interval is at least four scrape
# intervals, which a minute covers for any scrape interval up to 15 s.
BUILT_IN = {"__rate_interval": "1m", "__interval": "15s", "__range": "1h", "__range_s": "3600"}
VARIABLE = re.compile(r"\$\{(\w+)\}|\$(\w+)")
REGEX_SPECIAL = re.compile(r"([\\^$*+?.()|{}\[\]])")


def panels_of(dashboard):
    """Every panel, those folded into collapsed rows too."""
    for panel in dashboard.get("panels", []):
        yield panel
        yield from panel.get("panels", [])


def format_values(variable, values):
    """The text Grafana puts in a Prometheus query for these values."""
    if variable.get("multi") or variable.get("includeAll"):
        escaped = [REGEX_SPECIAL.sub(r"\\\\\1", value) for value in values]
        return "(" + "|".join(escaped) + ")"
    return values[0].replace("\\", "\\\\").replace("'", "\\'")


def substitute(expr, values):
    def replace(match):
        name = match.group(1) or match.group(2)
        if name not in values:
            raise ValueError(f"unknown variable ${name} in {expr}")
        return values[name]
    return VARIABLE.sub(replace, expr)


class DashboardCheck:
    def __init__(self, api):
        """api(path, parameters) -> the decoded JSON answer of Prometheus."""
        self.api = api

    def resolve_variables(self, dashboard):
        values = dict(BUILT_IN)
        for variable in dashboard.get("templating", {}).get("list", []):
            if variable["type"] != "query":
                continue  # the data source: not part of any query text
            query = variable["query"]
            query = query["query"] if isinstance(query, dict) else query
            match = re.fullmatch(r"\s*label_values\((.+),\s*(\w+)\)\s*", query)
            if not match:
                raise ValueError(f"variable {variable['name']}: cannot resolve {query}")
            selector, label = substitute(match.group(1), values), match.group(2)
            answer = self.api("/api/v1/series", {"match[]": selector})
            found = sorted({series[label] for series in answer.get("data", []) if label in series})
            if not found:
                raise ValueError(f"variable {variable['name']}: {selector} has no {label} values")
            values[variable["name"]] = format_values(variable, found)
        return values

    def check(self, dashboard):
        """Problems found in the dashboard as (kind, text), kind "empty"
        for a query without data, and the answers to its queries as (panel
        title, query, series count, first series' labels, its value)."""
        problems, answers = [], []
        ids = [panel["id"] for panel in panels_of(dashboard)]
        if len(ids) != len(set(ids)):
            problems.append(("fault", f"panel ids repeat: {sorted(ids)}"))
        values = self.resolve_variables(dashboard)
        for panel in panels_of(dashboard):
            for target in panel.get("targets", []):
                # A fixed data source uid would break the dashboard on every
                # Grafana but the one it was exported from.
                for owner in (panel, target):
                    if owner.get("datasource", {}).get("uid") != "${datasource}":
                        problems.append(("fault", f"{panel['title']}: data source is not the dashboard's variable"))
                query = substitute(target["expr"], values)
                answer = self.api("/api/v1/query", {"query": query})
                if answer.get("status") != "success":
                    problems.append(("fault", f"{panel['title']}: {query}: {answer.get('error', json.dumps(answer))}"))
                    continue
                result = answer["data"]["result"]
                if not result:
                    problems.append(("empty", f"{panel['title']}: {query}: no data"))
                    continue
                first = result[0]
                answers.append((panel["title"], query, len(result), first.get("metric", {}), first["value"][1]))
        return problems, answers
