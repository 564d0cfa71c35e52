#!/usr/bin/python3
"""Validates tessellar-updater --json documents against the installed schemas.
Usage: validate_json.py SCHEMA_DIRECTORY < documents   (one JSON document per line)
The schema is chosen by the document's "command" (usage.schema.json when it is null). Prints
every problem found and exits with 1 when there is one."""
import json
import pathlib
import sys

import jsonschema


def main():
    directory = pathlib.Path(sys.argv[1])
    store = {}
    schemas = {}
    for path in sorted(directory.glob("*.schema.json")):
        schema = json.loads(path.read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        store[schema["$id"]] = schema
        schemas[path.name[: -len(".schema.json")]] = schema
    problems = []
    for number, line in enumerate(sys.stdin, 1):
        if not line.strip():
            continue
        document = json.loads(line)
        command = document.get("command") if isinstance(document, dict) else None
        name = command if command is not None else "usage"
        if name not in schemas:
            problems.append(f"document {number}: no schema for command {command!r}")
            continue
        schema = schemas[name]
        resolver = jsonschema.RefResolver(base_uri=schema["$id"], referrer=schema, store=store)
        validator = jsonschema.Draft202012Validator(schema, resolver=resolver,
                                                     format_checker=jsonschema.FormatChecker())
        for error in sorted(validator.iter_errors(document), key=lambda e: list(e.path)):
            where = "/".join(str(p) for p in error.absolute_path) or "(top)"
            problems.append(f"document {number} ({name}.schema.json) at {where}: {error.message}")
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)


main()
