"""What every benchmark here does first: run itself in a private network namespace, and say what
machine and binary it measures."""
import os
import platform
import sys


def enter_private_netns():
    """Re-executes the script inside `unshare -n` with loopback up; returns there."""
    if os.environ.get("VINTREL_BENCH_NETNS") != "1":
        os.environ["VINTREL_BENCH_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                              sys.executable, *sys.argv])


def machine_line():
    with open("/proc/cpuinfo") as f:
        cpu = next((ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")), "?")
    return f"machine: {os.cpu_count()} x {cpu}, {platform.release()}; engine {os.environ['VINTREL_BIN']}"
