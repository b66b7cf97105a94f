-- POST / with the smallest valid metrics upload: a zero session id, an
-- action count of 0 and a checksum of 0 (16 bytes). encore answers with a
-- whole track; the peer answers POST / with the same file.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/octet-stream"
wrk.body = string.rep("\0", 16)
