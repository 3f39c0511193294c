# Shell functions for the scripts that start a service for a command and stop it afterwards.
# Source it; it defines functions only.

# stop_by_pid PID: stops the process PID (a child of this shell) with SIGTERM, with SIGKILL after
# 5 s, and reaps it. Does nothing for an empty PID.
stop_by_pid() {
    local pid=$1
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# start_session_bus DIR: starts a private session bus with its socket in DIR, exports
# DBUS_SESSION_BUS_ADDRESS and sets session_bus_pid to the bus's process id (stop it with
# stop_by_pid). Returns 1, with the bus's log on stderr, when the bus did not start within 5 s.
start_session_bus() {
    local dir=$1
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" --print-address=3 \
        3>"$dir/bus-address" >"$dir/bus.log" 2>&1 &
    session_bus_pid=$!
    for _ in $(seq 100); do
        [ -s "$dir/bus-address" ] && break
        sleep 0.05
    done
    if [ ! -s "$dir/bus-address" ]; then
        echo "the session bus did not start:" >&2
        cat "$dir/bus.log" >&2
        return 1
    fi
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/bus-address")
    export DBUS_SESSION_BUS_ADDRESS
}
