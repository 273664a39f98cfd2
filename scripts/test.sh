#!/usr/bin/env bash
# The test command: set up the machine (with the test peers), build the sanitizer build (the
# front end with it), then run every suite in a private network namespace that has only a
# loopback interface.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --tests
cmake --preset dev >/dev/null
cmake --build --preset dev

# The desktop's local proxy port lies inside the kernel's ephemeral range: reserved in the namespace,
# it is never given to a connect or a bind to port 0, so no client's source port (or its TIME_WAIT,
# a minute long) holds it when a suite's engine or desktop program binds it.
netns_up='ip link set lo up && echo 56784 > /proc/sys/net/ipv4/ip_local_reserved_ports'

isolated() {
  if [ "${VINTREL_NO_NETNS:-}" = 1 ]; then
    "$@"
  elif [ "$(id -u)" -eq 0 ]; then
    # Nothing a test does can leave the machine.
    unshare -n -- sh -c "$netns_up"' && exec "$@"' isolated "$@"
  else
    # A normal user gets the same through a user namespace of its own, where it is root: it may
    # set up that namespace's loopback and bind its low ports, and the peers that switch to root
    # find it. Files stay the user's; giving one to another user is refused (a test that needs
    # that skips).
    unshare -rn -- sh -c "$netns_up"' && exec "$@"' isolated "$@"
  fi
}

# Every wait bound of the black-box suites is multiplied by VINTREL_WAIT_FACTOR: say which one runs.
python3 vintrel/tests/blackbox/waits.py

status=0
# One job a core the process may run on: the unit suites, fuzz replays and checks run side by side,
# while the suites that share the fixed loopback peers take one lock and so run one at a time.
isolated ctest --preset dev -j "$(nproc)" "$@" || status=$?
isolated web/scripts/test.sh || status=$?
exit $status
