"""A flood of user messages to a room whose request waits for the user's
approval: every frame is answered at once (queued in the room's bounded
line or refused with the error notice), the server's threads stay bounded,
the time grows with the number of frames, not its square, and the room can
still be deleted afterwards."""
import json
import threading
import time
import unittest

import websocket

from harness import FakeLLM, Server, model_agent_md, write

# Threads the server may add while flooded, over its count at rest.
THREAD_SLACK = 40
# The longest a room's line may be: frames beyond it are refused.
MAX_LINE = 200

# Set while the room's line of requests does not bound itself.
SKIP_REASON = ""


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class Sampler:
    """The most threads the process had, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, threads_of(self.pid))
            except OSError:
                return
            self.stop.wait(0.02)

    def done(self):
        self.stop.set()
        self.thread.join()
        return self.peak


class Notices:
    """Counts the error notices a connection receives, on a thread of its own."""

    def __init__(self, ws):
        self.ws, self.count, self.last = ws, 0, time.time()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                ev = json.loads(self.ws.recv())
            except (websocket.WebSocketException, OSError, ValueError):
                return
            if ev.get("type") == "agent_message" and ev.get("role") == "error":
                with self.lock:
                    self.count += 1
                    self.last = time.time()

    def settled(self, at_least, quiet=1.0, timeout=90):
        """Waits until at least `at_least` notices came and then none for `quiet` s."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                count, last = self.count, self.last
            if count >= at_least and time.time() - last >= quiet:
                return count, last
            time.sleep(0.05)
        with self.lock:
            return self.count, self.last


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class FloodWhileWaitingTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([
            # The first request proposes work and waits for approval; the
            # others have nothing to assign.
            {"model": "fake-boss", "last_contains": "开始", "content": "分工：\n@alice 调研市场"},
            {"model": "fake-boss", "content": "好的。"},
            {"content": "完成。"},
        ])
        self.s = Server()
        for name in ("boss", "alice"):
            write(self.s.path("agents", name, "AGENT.md"), model_agent_md(name, self.fake.base_url))
        for room in ("flood", "calm"):
            write(self.s.path("rooms", room, "room.md"),
                  "---\nname: %s\ntype: project\nmaster: boss\nmembers:\n  - alice\n"
                  "approve_assignments: true\n---\n" % room)
        self.s.start()

    def tearDown(self):
        self.s.stop()
        self.fake.stop()

    def flood(self, room, n):
        """Puts `room` into the approval wait, sends n more messages on one
        connection; returns (seconds until all were answered, refusals,
        peak threads)."""
        c = self.s.ws(room)
        c.send({"type": "set_mode", "mode": "build"})
        c.expect(lambda e: e["type"] == "mode_change")
        c.send({"type": "user_message", "content": "开始"})
        c.expect(lambda e: e["type"] == "room_status" and e.get("status") == "waiting", timeout=20)
        rest = threads_of(self.s.proc.pid)
        notices = Notices(c.ws)
        sampler = Sampler(self.s.proc.pid)
        started = time.time()
        for i in range(n):
            c.send({"type": "user_message", "content": "第 %d 条" % i})
        # A normal client is served meanwhile.
        t0 = time.time()
        status, _, _ = self.s.request("GET", "/api/rooms")
        self.assertEqual(status, 200)
        self.assertLess(time.time() - t0, 2.0)
        refused, last = notices.settled(n - MAX_LINE)
        peak = sampler.done()
        self.assertGreaterEqual(refused, n - MAX_LINE, "every frame past the line is refused")
        self.assertLessEqual(peak, rest + THREAD_SLACK,
                             "threads at rest %d, while flooded %d" % (rest, peak))
        c.close()
        return last - started, refused, peak

    def test_flood_drains_in_linear_time_with_bounded_threads(self):
        small, _, _ = self.flood("calm", 500)
        large, refused, peak = self.flood("flood", 2000)
        # Linear: four times the frames, well under sixteen times the time.
        self.assertLess(large, 8 * small + 3.0, "500 frames %.2f s, 2000 frames %.2f s"
                        % (small, large))
        self.assertLess(large, 60.0)
        # The flooded room can be deleted, and its line goes with it.
        t0 = time.time()
        status, _, _ = self.s.request("DELETE", "/api/rooms/flood")
        self.assertEqual(status, 200)
        self.assertLess(time.time() - t0, 10.0)
        print("flood: 500 frames %.2f s, 2000 frames %.2f s (%d refused, peak %d threads)"
              % (small, large, refused, peak))


if __name__ == "__main__":
    unittest.main()
