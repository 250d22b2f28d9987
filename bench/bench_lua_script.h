// The Lua 5.4 script the heap benchmarks run as a real client of the heap kit:
// binary trees of depth 16, then heavy string building. bench_heap_lua runs it
// on the kit and on glibc; bench_heap records its allocator calls once, at a
// smaller scale (the globals MAX_DEPTH and STRINGS), and replays them as a
// trace. Header only; the text alone, no Lua needed.
#ifndef YULM_BENCH_LUA_SCRIPT_H
#define YULM_BENCH_LUA_SCRIPT_H

namespace benchlua {

constexpr const char *kScript = R"LUA(
local function bottomUp(depth)
  if depth == 0 then return {} end
  depth = depth - 1
  return { bottomUp(depth), bottomUp(depth) }
end

local function check(tree)
  if tree[1] then return 1 + check(tree[1]) + check(tree[2]) end
  return 1
end

local maxDepth = MAX_DEPTH or 16
local total = check(bottomUp(maxDepth + 1))
local longLived = bottomUp(maxDepth)
for depth = 4, maxDepth, 2 do
  local iterations = 1 << (maxDepth - depth + 4)
  local sum = 0
  for _ = 1, iterations do sum = sum + check(bottomUp(depth)) end
  total = total + sum
end
total = total + check(longLived)

-- String building: concatenation, formatting, table.concat, gsub, rep.
local strings = STRINGS or 200000
local parts = {}
for i = 1, strings do
  parts[#parts + 1] = string.format("%d:%s;", i, tostring(i * 7))
end
local s = table.concat(parts)
local acc = ""
for i = 1, strings // 10 do
  acc = acc .. string.char(65 + i % 26)
  if #acc > 4096 then acc = acc:sub(2048) end
end
local words = {}
for w in s:gmatch("%d+") do
  if #words < strings // 2 then words[#words + 1] = w:rep(3) end
end
local replaced = s:sub(1, 2 * strings):gsub("(%d)(%d)", "%2%1")
return total + #s + #acc + #words + #replaced
)LUA";

}  // namespace benchlua

#endif
