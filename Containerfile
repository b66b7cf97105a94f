# encore in a container: a build stage that compiles the release preset, and
# a slim runtime stage with the two programs, the runtime libraries, the MIME
# database and the demo assets in /srv/encore/assets. Both stages start from
# BASE_IMAGE, Debian 12 (bookworm).
#
#   buildah bud --format docker -t encore:0.9.0 .     (or: docker build -t encore:0.9.0 .)
#   docker run --rm -p 8080:8080 encore:0.9.0
#   docker run --rm -p 8080:8080 -v "$PWD/my-music:/srv/encore/assets:ro" encore:0.9.0
#
# scripts/container-test builds and tries it without a registry or an engine.
#
# The image's OCI labels come from these arguments: the version (the one in
# CMakeLists.txt), the revision (`git describe --always --dirty`, which
# scripts/container-test passes; the build context holds no .git, so the
# binary's encore_build_info takes it from here too) and the address of the
# source, a placeholder for the publisher to set like the package's
# Maintainer field.
ARG BASE_IMAGE=debian:bookworm-slim
ARG ENCORE_VERSION=0.9.0
ARG ENCORE_REVISION=unknown
ARG ENCORE_SOURCE_URL=https://example.org/encore.git

FROM ${BASE_IMAGE} AS build
ARG ENCORE_REVISION
# The build dependencies of scripts/setup, less the test, benchmark and fuzz
# tools that an image does not need.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      g++ cmake ninja-build pkg-config \
      libfmt-dev libutf8proc-dev libboost-stacktrace-dev libboost-context-dev liburing-dev libssl-dev libnghttp2-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN cmake --preset release -DBUILD_TESTING=OFF -DENCORE_BENCHMARKS=OFF -DENCORE_REVISION="${ENCORE_REVISION}" \
 && cmake --build --preset release --target encore encore-upload

FROM ${BASE_IMAGE}
ARG ENCORE_VERSION
ARG ENCORE_REVISION
ARG ENCORE_SOURCE_URL
LABEL org.opencontainers.image.title="encore" \
      org.opencontainers.image.description="HTTP back end of the music player" \
      org.opencontainers.image.version="${ENCORE_VERSION}" \
      org.opencontainers.image.revision="${ENCORE_REVISION}" \
      org.opencontainers.image.source="${ENCORE_SOURCE_URL}" \
      org.opencontainers.image.licenses="MIT" \
      org.opencontainers.image.vendor="The encore authors"
# The libraries the programs link (ldd), media-types for /etc/mime.types,
# which names .mp3 audio/mpeg, and openssl, the health check's client when
# the service port speaks TLS. No curl: in clear text the check uses bash.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      media-types libfmt9 libutf8proc2 libboost-context1.74.0 libboost-stacktrace1.74.0 liburing2 libssl3 libnghttp2-14 \
      openssl \
 && apt-get clean && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin \
 && useradd --system --uid 10001 --user-group --home-dir /nonexistent --no-create-home \
      --shell /usr/sbin/nologin encore
COPY --from=build /src/build/release/src/encore /src/build/release/tools/encore-upload /usr/local/bin/
COPY demo/assets /srv/encore/assets
# encore reads assets/ under its working directory. Mount your own music
# over /srv/encore/assets: flag.mp3 and music/*.mp3.
WORKDIR /srv/encore
# A numeric user, so that a cluster's runAsNonRoot can check it.
USER 10001:10001
ENV PORT=8080
# `docker stop` waits 10 s before it kills: 8 s of drain for the requests
# in flight, then encore exits 0 by itself.
ENV ENCORE_DRAIN_SECONDS=8
# Time limits that a browser on a slow mobile link never meets
# (docs/operations.md, Time limits).
ENV ENCORE_HEAD_TIMEOUT_SECONDS=30 \
    ENCORE_IDLE_TIMEOUT_SECONDS=360 \
    ENCORE_BODY_TIMEOUT_SECONDS=60 \
    ENCORE_SEND_TIMEOUT_SECONDS=60
STOPSIGNAL SIGTERM
EXPOSE 8080
# GET /health on the service port: through openssl s_client when encore
# serves TLS there (both files set, as encore itself decides), else over
# bash's /dev/tcp. No certificate check: the check asks this very process,
# whatever name its certificate carries, and an expired certificate is for
# the expiry alert, not for restarting the container.
HEALTHCHECK --interval=30s --timeout=3s --start-period=5s --retries=3 \
  CMD ["bash", "-c", "if [[ -n $ENCORE_TLS_CERT_FILE && -n $ENCORE_TLS_KEY_FILE ]]; then printf 'GET /health HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -connect 127.0.0.1:${PORT:-8080} 2>/dev/null | head -n 1 | grep -q ' 200 '; else exec 3<>/dev/tcp/127.0.0.1/${PORT:-8080} && printf 'GET /health HTTP/1.0\\r\\n\\r\\n' >&3 && head -n 1 <&3 | grep -q ' 200 '; fi"]
ENTRYPOINT ["/usr/local/bin/encore"]
