"""zembosim and zemboctl as processes for the tests: free ports, a configuration made from
examples/sim.yaml, bounded waits, and every process ended however a test ends."""

import os
import re
import resource
import selectors
import signal
import socket
import subprocess
import time
from pathlib import Path

ZEMBOCTL = os.environ.get("ZEMBOCTL", "zemboctl")
ZEMBOSIM = os.environ.get("ZEMBOSIM", "zembosim")
EXAMPLES = Path(os.environ.get("ZEMBO_EXAMPLES", Path(__file__).resolve().parents[2] / "examples"))


def stop(process, timeout=10):
    """SIGTERM, a bounded wait, then SIGKILL."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=timeout)


class Simulator:
    """zembosim on free loopback ports, stopped on close."""

    def __init__(self, log_path, timeout=10):
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(
            [ZEMBOSIM, "--command-port", "0", "--config-port", "0", "--sensor-port", "0"],
            stdout=subprocess.PIPE, stderr=self.log)
        self.ports = {}
        try:
            self._read_ports(timeout)
        except BaseException:
            self.close()
            raise

    def _read_ports(self, timeout):
        # Raw reads: a buffered reader would keep lines that select() then never reports.
        deadline = time.monotonic() + timeout
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        seen = b""
        while b"ready\n" not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                raise RuntimeError("zembosim did not say ready in time")
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError("zembosim ended before it was ready")
            seen += chunk
        for name, value in re.findall(r"^([a-z-]+)=(\d+)$", seen.decode(), re.MULTILINE):
            self.ports[name] = int(value)

    def close(self):
        stop(self.process)
        self.process.stdout.close()
        self.log.close()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write_config(path, sim, output):
    """examples/sim.yaml with the simulator's ports, a free stream port and `output`."""
    text = (EXAMPLES / "sim.yaml").read_text()
    stream_port = free_udp_port()
    edits = [
        (r'address: "127\.0\.0\.1:\d+"', f'address: "127.0.0.1:{sim.ports["command-port"]}"'),
        (r"ZemboCfgPort: \d+", f"ZemboCfgPort: {sim.ports['config-port']}"),
        (r"ZemboSensorPort: \d+", f"ZemboSensorPort: {sim.ports['sensor-port']}"),
        (r"ZemboVrexDestPort: \d+", f"ZemboVrexDestPort: {stream_port}"),
        (r"ZemboVrexPort: \d+", "ZemboVrexPort: 0"),
        (r"\n  port: \d+", f"\n  port: {stream_port}"),
        (r"output: \S+", f"output: {output}"),
    ]
    for pattern, replacement in edits:
        text, count = re.subn(pattern, replacement, text)
        assert count > 0, f"examples/sim.yaml has no {pattern}"
    Path(path).write_text(text)
    return Path(path)


def file_size_limit(limit):
    """For preexec_fn: writes past `limit` bytes fail with EFBIG, as on a full disk."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class Zemboctl:
    """zemboctl with its output in files and no log level or history of the caller's."""

    def __init__(self, directory, args, preexec_fn=None):
        self.out_path = Path(directory) / "zemboctl.out"
        self.err_path = Path(directory) / "zemboctl.err"
        env = {k: v for k, v in os.environ.items() if k not in ("TCR_LOG_LEVEL", "HOME")}
        env["HOME"] = str(directory)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen([ZEMBOCTL, *args], stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err, env=env,
                                            preexec_fn=preexec_fn)

    def wait(self, timeout=90):
        try:
            return self.process.wait(timeout=timeout)
        finally:
            stop(self.process)

    @property
    def out(self):
        return self.out_path.read_text()

    @property
    def err(self):
        return self.err_path.read_text()


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(0.02)
