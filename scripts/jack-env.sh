# JACK housekeeping for the servers the tests and the demo start on the dummy
# driver. Sourced by scripts/test-env.sh and scripts/demo-env.sh.
#
#   jack_clear_stale_registry  with no JACK server running, drops JACK's
#                              registry: its entries are then only those of
#                              servers killed hard, and once their pids are
#                              recycled they look alive; after enough of them
#                              no server starts ("Too many servers already
#                              active").
#   jack_forget_server NAME    after the server NAME has ended, removes what it
#                              and its clients left in /dev/shm: its sockets
#                              and a semaphore for each client still connected
#                              when it ended (a killed agent's, for one). Names
#                              are unique to one run, so no live server's files
#                              are touched.
jack_clear_stale_registry() {
  if [ -z "$(ps -eo stat=,comm= | awk '$2 == "jackd" && $1 !~ /^Z/')" ]; then
    rm -f /dev/shm/jack-shm-registry
  fi
}

jack_forget_server() {
  local name="$1"
  [ -n "$name" ] || return 0
  rm -f /dev/shm/jack_sem."$(id -u)"_"$name"_* /dev/shm/jack_"$name"_*
}
