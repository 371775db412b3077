-- The request mix of the analyses' load: every read route, the whole graph less often.
-- ROOT is replaced by the root address of a small generated tree.
local paths = {
  "/lasttx", "/lastaddr", "/alladdresses", "/totalhouranalysis", "/last24hour",
  "/address/network/ROOT", "/address/sankey/ROOT", "/lasttx", "/lastaddr", "/totalhouranalysis",
  "/address/network/undefined", "/map",
}
local n = 0

request = function()
  n = n + 1
  return wrk.format("GET", paths[(n % #paths) + 1])
end
