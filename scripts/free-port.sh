# Sourced by scripts that start servers on loopback: free_port prints a port nothing listens
# on now, picked at random below the kernel's ephemeral range. Other programs' outgoing
# connections and port-0 servers take their ports from that range, so a port found free there
# may be taken before our server binds it.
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
