# Sourced by the demo scenes: the built programs in $bin ($TALLYX_BIN, else build/bin), a scratch
# folder $work removed at the end with every process in $pids, and two helpers for receiving tools.
bin=${TALLYX_BIN:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/build/bin}
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_tool <program> <tag> <ready text> [args...]: starts a receiving tool on a free port; tries
# random ports until one binds and the tool writes its ready text (bounded). Sets $port and $pid;
# the tool writes to $work/<tag>.out and $work/<tag>.err.
start_tool() {
  local name=$1 tag=$2 ready=$3 try i
  shift 3
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    "$bin/$name" -p "$port" "$@" >"$work/$tag.out" 2>"$work/$tag.err" &
    pid=$!
    for i in $(seq 50); do
      grep -q -- "$ready" "$work/$tag.out" && { pids+=("$pid"); return 0; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "$name did not start" >&2
  return 1
}

# await <file> <pattern> <n>: waits up to ten seconds until the file holds at least n lines
# matching the pattern; says so when it gives up.
await() {
  local file=$1 pattern=$2 n=$3 i
  for i in $(seq 100); do
    [ "$(grep -c -- "$pattern" "$file" || true)" -ge "$n" ] && return 0
    sleep 0.1
  done
  echo "(gave up waiting for $n lines of '$pattern' in $(basename "$file"))"
}
