# Sourced by scripts that start servers on loopback.

# free_port prints a port nothing listens on now, picked at random below the kernel's
# ephemeral range. Other programs' outgoing connections and port-0 servers take their ports
# from that range, so a port found free there may be taken before our server binds it.
read -r FREE_PORT_CEILING _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || FREE_PORT_CEILING=32768
((FREE_PORT_CEILING > 12000)) || FREE_PORT_CEILING=32768

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((10000 + RANDOM % (FREE_PORT_CEILING - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# start_redis DIR: a redis-server on a free port, its files and redis.log in DIR, up once
# the server on that port names our process as its own (another one may have taken the
# port first); sets REDIS_PORT and REDIS_PID. A port lost that way costs a new try.
start_redis() {
  local dir=$1
  for _ in 1 2 3 4 5; do
    REDIS_PORT=$(free_port) || break
    redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$dir" \
      >"$dir/redis.log" 2>&1 &
    REDIS_PID=$!
    for _ in $(seq 1 100); do
      [ "$(redis-cli -p "$REDIS_PORT" info server 2>/dev/null | tr -d '\r' | sed -n 's/^process_id://p')" = "$REDIS_PID" ] &&
        return 0
      kill -0 "$REDIS_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$REDIS_PID" 2>/dev/null
    wait "$REDIS_PID" 2>/dev/null
  done
  REDIS_PORT=
  REDIS_PID=
  return 1
}
