"""The rez queue protocol on the scripted server: submission, status, result and cancellation routes
for each scripted job, under the queue root `url()` ("/queue")."""

from __future__ import annotations

import dataclasses
import itertools
from typing import Optional

from .http import HttpServer, RecordedRequest, Reply

_ids = itertools.count(1)


@dataclasses.dataclass
class Job:
    model: str
    output: object
    statuses: list  # status replies in poll order; the last one repeats
    request_id: str = ""
    polls: int = 0
    cancelled: bool = False


class RezQueue:
    """Each `job(...)` scripts the next submission to its model; `submissions` lists the bodies."""

    def __init__(self, server: HttpServer, root: str = "/queue"):
        self.server = server
        self.root = root
        self._pending: dict[str, list[Job]] = {}
        self.jobs: dict[str, Job] = {}

    def url(self) -> str:
        return self.server.url(self.root)

    def job(self, model: str, output, statuses=("IN_QUEUE", "IN_PROGRESS", "COMPLETED"), *,
            error: Optional[str] = None, inference_time: Optional[float] = None,
            submit_reply: Optional[dict] = None, result_status: int = 200) -> Job:
        replies = [{"status": s} for s in statuses]
        if error is not None:
            replies[-1]["error"] = error
        if inference_time is not None:
            replies[-1]["metrics"] = {"inference_time": inference_time}
        job = Job(model, output, replies, request_id=f"req-{next(_ids)}")
        self._pending.setdefault(model, []).append(job)
        base = f"{self.root}/{model}"
        self.server.route("POST", base, lambda req: self._submit(model, req, submit_reply))
        rid = job.request_id
        self.server.route("GET", f"{base}/requests/{rid}/status", lambda req: self._status(job))
        self.server.route("GET", f"{base}/requests/{rid}",
                          lambda req: Reply.json(job.output, status=result_status))
        self.server.route("PUT", f"{base}/requests/{rid}/cancel", lambda req: self._cancel(job))
        return job

    def submissions(self, model: Optional[str] = None) -> list[RecordedRequest]:
        prefix = f"{self.root}/{model}" if model else self.root
        return [r for r in self.server.requests if r.method == "POST" and
                (r.path == prefix if model else r.path.startswith(prefix))]

    def _submit(self, model: str, req: RecordedRequest, extra: Optional[dict]) -> Reply:
        queue = self._pending.get(model) or []
        if not queue:
            return Reply.json({"detail": "no job scripted"}, status=500)
        job = queue.pop(0)
        self.jobs[job.request_id] = job
        return Reply.json({"request_id": job.request_id, **(extra or {})})

    def _status(self, job: Job) -> Reply:
        reply = job.statuses[min(job.polls, len(job.statuses) - 1)]
        job.polls += 1
        if job.cancelled:
            reply = {"status": "CANCELLED"}
        return Reply.json(reply)

    def _cancel(self, job: Job) -> Reply:
        if job.statuses[-1]["status"] == "COMPLETED" and job.polls >= len(job.statuses):
            return Reply.json({"detail": "already completed"}, status=400)
        job.cancelled = True
        return Reply.json({"status": "CANCELLATION_REQUESTED"})
