"""Reads a Prometheus text exposition on stdin with prometheus-client's parser and prints what it
found as JSON: one [family, type, help, [[sample, labels, value], ...]] per family."""

import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def value(v):
    return str(v) if math.isnan(v) or math.isinf(v) else v


families = [
    [f.name, f.type, f.documentation, [[s.name, s.labels, value(s.value)] for s in f.samples]]
    for f in text_string_to_metric_families(sys.stdin.read())
]
json.dump(families, sys.stdout, sort_keys=True)
