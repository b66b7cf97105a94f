-- The same upload as upload.lua, asking for the first KiB of the track only:
-- a 206 reply of 1024 bytes, so the job measures the request path rather
-- than copying a megabyte.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/octet-stream"
wrk.headers["Range"] = "bytes=0-1023"
wrk.body = string.rep("\0", 16)
