"""A small OpenTelemetry collector for the trace export's tests: an OTLP/gRPC TraceService on
127.0.0.1 (grpcio and the opentelemetry-proto messages) that records each export request with its
metadata, or that fails every export with UNAVAILABLE.

    with OtlpCollector() as collector:
        ... point the exporter at collector.endpoint ...
        collector.wait_for_spans(3)
        spans = collector.spans()          # [Span] with .resource and .scope of their request
"""

import threading
import time
from concurrent import futures
from dataclasses import dataclass

import grpc
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc


@dataclass
class Export:
    metadata: dict
    request: trace_service_pb2.ExportTraceServiceRequest
    received: float  # time.time() on arrival


def attributes(key_values):
    """OTLP key-values as a dict of plain Python values."""
    out = {}
    for kv in key_values:
        which = kv.value.WhichOneof("value")
        out[kv.key] = getattr(kv.value, which) if which else None
    return out


class OtlpCollector(trace_service_pb2_grpc.TraceServiceServicer):
    def __init__(self, fail=False, tls=None):
        """`tls`: (private key PEM, certificate chain PEM) bytes to serve over TLS."""
        self.fail = fail
        self.exports = []
        self._cond = threading.Condition()
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        trace_service_pb2_grpc.add_TraceServiceServicer_to_server(self, self._server)
        if tls:
            self.port = self._server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([tls]))
            self.endpoint = f"https://127.0.0.1:{self.port}"
        else:
            self.port = self._server.add_insecure_port("127.0.0.1:0")
            self.endpoint = f"http://127.0.0.1:{self.port}"

    def Export(self, request, context):
        with self._cond:
            self.exports.append(Export(dict(context.invocation_metadata()), request, time.time()))
            self._cond.notify_all()
        if self.fail:
            context.abort(grpc.StatusCode.UNAVAILABLE, "collector refuses")
        return trace_service_pb2.ExportTraceServiceResponse()

    def spans(self):
        """Every span received, each with `.resource` and `.scope` (dicts / name) attached."""
        out = []
        with self._cond:
            exports = list(self.exports)
        for export in exports:
            for rs in export.request.resource_spans:
                for ss in rs.scope_spans:
                    for span in ss.spans:
                        out.append((attributes(rs.resource.attributes), ss.scope, span))
        return out

    def wait_for_spans(self, n, timeout=10.0):
        deadline = time.time() + timeout
        with self._cond:
            while sum(len(ss.spans) for e in self.exports for rs in e.request.resource_spans
                      for ss in rs.scope_spans) < n:
                left = deadline - time.time()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    def __enter__(self):
        self._server.start()
        return self

    def __exit__(self, *exc):
        self._server.stop(grace=None)
