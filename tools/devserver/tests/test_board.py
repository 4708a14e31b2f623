"""The page's board: what it keeps across lists and what a slow page costs."""

import asyncio
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import board as boardmod  # noqa: E402


def assignment(aid, kind="tcp"):
    return {"assignmentId": aid, "targetId": "t-" + aid, "intervalSec": 10, "targetType": kind, "config": {}}


class BoardTest(unittest.IsolatedAsyncioTestCase):
    async def test_a_new_list_keeps_the_history_of_what_stays(self):
        b = boardmod.Board()
        b.config_sent([assignment("kept"), assignment("dropped")])
        for aid in ("kept", "dropped", "kept"):
            b.result({"assignmentId": aid, "status": "ok", "latencyMs": 3})
        b.config_sent([assignment("kept", "http"), assignment("new")])
        rows = {r["id"]: r for r in b.snapshot()["assignments"]}
        self.assertEqual(list(rows), ["kept", "new"])
        self.assertEqual(len(rows["kept"]["history"]), 2)
        self.assertEqual(rows["kept"]["kind"], "http")
        self.assertEqual(rows["new"]["history"], [])

    async def test_results_as_they_come(self):
        cases = [
            # result, what the row's last point says
            ({"assignmentId": "a", "status": "ok"}, ("ok", 0, "")),  # the agent leaves out a latency of 0
            ({"assignmentId": "a", "status": "ok", "latencyMs": 12}, ("ok", 12, "")),
            ({"assignmentId": "a", "status": "down", "error": "refused"}, ("down", 0, "refused")),
            ({"assignmentId": "a", "status": "ok", "latencyMs": "fast"}, ("ok", None, "")),
            ({"assignmentId": "a", "status": "ok", "latencyMs": True}, ("ok", None, "")),
        ]
        for result, (status, latency, error) in cases:
            with self.subTest(result=result):
                b = boardmod.Board()
                b.config_sent([assignment("a")])
                b.result(result)
                point = b.snapshot()["assignments"][0]["history"][-1]
                self.assertEqual((point["status"], point["latencyMs"], point["error"]), (status, latency, error))

    async def test_a_result_for_an_assignment_never_sent_gets_a_marked_row(self):
        b = boardmod.Board()
        b.config_sent([assignment("a")])
        b.result({"assignmentId": "old", "targetId": "x", "status": "ok"})
        rows = {r["id"]: r for r in b.snapshot()["assignments"]}
        self.assertTrue(rows["a"]["assigned"])
        self.assertFalse(rows["old"]["assigned"])
        self.assertEqual(rows["old"]["kind"], "?")

    async def test_history_and_events_are_bounded(self):
        b = boardmod.Board()
        b.config_sent([assignment("a")])
        for i in range(boardmod.HISTORY + 5):
            b.result({"assignmentId": "a", "status": "ok", "latencyMs": i + 1})
            b.event(f"event {i}")
        history = b.snapshot()["assignments"][0]["history"]
        self.assertEqual(len(history), boardmod.HISTORY)
        self.assertEqual(history[-1]["latencyMs"], boardmod.HISTORY + 5)
        self.assertEqual(len(b.snapshot()["events"]), min(boardmod.EVENTS, boardmod.HISTORY + 5))

    async def test_a_page_that_stops_reading_is_dropped_not_buffered(self):
        b = boardmod.Board()
        slow = b.subscribe()
        reading = b.subscribe()
        for i in range(boardmod.QUEUE + 10):
            b.event(f"event {i}")
            while not reading.empty():
                reading.get_nowait()
        self.assertNotIn(slow, b.subscribers)
        self.assertIn(reading, b.subscribers)
        # Its stream is told to end, and holds nothing else.
        self.assertEqual(slow.qsize(), 1)
        self.assertIsNone(await asyncio.wait_for(slow.get(), 1))

    async def test_malformed_sweeps_and_reports(self):
        b = boardmod.Board()
        b.network_scan({"type": "network_scan", "at": "2027-01-01T00:00:00Z"})  # an empty sweep has no entries
        self.assertEqual(b.scan["hosts"], [])
        b.network_scan({"type": "network_scan", "entries": [1, {"ip": "10.0.0.1", "hostname": 5, "latencyMs": None}]})
        self.assertEqual(b.scan["hosts"], [{"ip": "10.0.0.1", "hostname": None, "latencyMs": None}])
        b.inventory_received("not a report", "system_info_report")
        self.assertIsNone(b.inventory)
        b.hello_received({"type": "hello", "hostname": "h", "systemReport": {"externalIp": "192.0.2.1"}})
        self.assertEqual(b.hello["facts"], {"hostname": "h", "externalIp": "192.0.2.1"})
        self.assertEqual(b.inventory["source"], "hello")


if __name__ == "__main__":
    unittest.main()
