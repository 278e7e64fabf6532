-- wrk sends every request to the proxy it connects to, in the absolute form a browser uses.
local target = os.getenv("BRIX_TARGET") or "http://93.184.216.34:8080/1k"
local host = target:match("^http://([^/]+)")
request = function()
  return wrk.format("GET", target, { ["Host"] = host })
end
