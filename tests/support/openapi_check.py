#!/usr/bin/python3
"""Checks an API description against the server that implements it.

Usage: openapi_check.py DESCRIPTION.yaml RECORDED.json

RECORDED holds the server's route table ("routes": [[method, path], ...],
optionally "statuses": {"METHOD path": [status, ...]}) and replies recorded
from the running server ("replies": [{method, path, status, content_type,
body}, ...]). The description must list exactly the routes of the table,
document every status the table names, and every recorded reply must be
documented under its route and status with its content type and, for JSON,
match the schema given there. Prints every difference; exits 1 if there is one.
"""
import json
import sys

import jsonschema
import yaml

METHODS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        recorded = json.load(f)
    problems = []

    described = {(method.upper(), path) for path, item in doc.get("paths", {}).items()
                 for method in item if method in METHODS}
    table = {(method, path) for method, path in recorded["routes"]}
    for route in sorted(table - described):
        problems.append("route not described: %s %s" % route)
    for route in sorted(described - table):
        problems.append("described route the server lacks: %s %s" % route)

    def operation(method, path):
        return doc.get("paths", {}).get(path, {}).get(method.lower())

    for key, statuses in recorded.get("statuses", {}).items():
        method, path = key.split(" ", 1)
        op = operation(method, path)
        for status in statuses:
            if op is not None and str(status) not in op.get("responses", {}):
                problems.append("%s: status %d not described" % (key, status))

    resolver = jsonschema.RefResolver.from_schema(doc)
    checked = 0
    for reply in recorded["replies"]:
        name = "%s %s → %d" % (reply["method"], reply["path"], reply["status"])
        op = operation(reply["method"], reply["path"])
        if op is None:
            problems.append("%s: no such route in the description" % name)
            continue
        response = op.get("responses", {}).get(str(reply["status"]))
        if response is None:
            problems.append("%s: status not described" % name)
            continue
        if "$ref" in response:
            response = resolver.resolve(response["$ref"])[1]
        content = response.get("content", {})
        if not content:
            if reply["body"]:
                problems.append("%s: described without a body, but has one" % name)
            continue
        media = content.get(reply["content_type"])
        if media is None:
            problems.append("%s: content type %r not described (%s)" % (name, reply["content_type"], ", ".join(content)))
            continue
        if reply["content_type"] != "application/json":
            checked += 1
            continue
        try:
            body = json.loads(reply["body"])
        except ValueError as error:
            problems.append("%s: body is not JSON: %s" % (name, error))
            continue
        validator = jsonschema.Draft202012Validator(media.get("schema", {}), resolver=resolver)
        for error in validator.iter_errors(body):
            problems.append("%s: %s at %s in %s" % (name, error.message, list(error.absolute_path), reply["body"]))
        checked += 1

    for problem in problems:
        print(problem)
    print("%d replies checked, %d problems" % (checked, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
