-- Mixed request stream of the soak run (bench/soak.sh): health checks,
-- single-upload signing, part signing and refused requests, paced so that
-- every connection sends one request per SOAK_DELAY_MS milliseconds.
-- Counts answers by status; done() prints one "status <code> <count>" line each.
local upload = os.getenv("SOAK_UPLOAD") or ""
local key = os.getenv("SOAK_KEY") or ""
local delay_ms = tonumber(os.getenv("SOAK_DELAY_MS") or "0")
local auth = "Bearer local-dev-token"
local sign_body = '{"filename":"clip.webm","type":"video/webm"}'
-- A global: done() reads each thread's table through thread:get, which sees
-- only globals of the thread's Lua state.
counts = {}
local n = 0
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  counts = {}
end

function delay()
  return delay_ms
end

function request()
  n = n + 1
  local k = n % 10
  if k < 4 then
    return wrk.format("GET", "/healthCheck")
  elseif k < 6 then
    return wrk.format("POST", "/v2/uppy/sign-s3",
      {["Authorization"] = auth, ["Content-Type"] = "application/json"}, sign_body)
  elseif k < 9 then
    return wrk.format("GET", "/v2/uppy/s3/multipart/" .. upload .. "/" .. (n % 50 + 1) ..
      "?key=" .. key, {["Authorization"] = auth})
  else
    -- refused: no token
    return wrk.format("POST", "/v2/uppy/sign-s3", {["Content-Type"] = "application/json"},
      sign_body)
  end
end

function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
end

function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    local c = t:get("counts") or {}
    for status, count in pairs(c) do
      total[status] = (total[status] or 0) + count
    end
  end
  for status, count in pairs(total) do
    io.write(string.format("status %d %d\n", status, count))
  end
end
