#!/usr/bin/python3
"""The contract's examples are real replies: each request example is sent to
the program as the operator, and the reply must be the 200 example of the
same name (and fit the contract, as check_reply.py checks every reply).

Usage: examples_test.py CONTRACT OPERATOR_URL USER PASSWORD
The program must answer from the demo's sample key file.
"""

import base64
import json
import os
import sys
import urllib.request

import yaml

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_reply import Contract, Misfit  # noqa: E402


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    contract_path, url, user, password = sys.argv[1:]
    with open(contract_path, encoding="utf-8") as f:
        contract = yaml.safe_load(f)
    (operation,) = [item["post"] for item in contract["paths"].values()]
    requests = operation["requestBody"]["content"]["application/json"]["examples"]
    replies = operation["responses"]["200"]["content"]["application/json"]["examples"]
    checker = Contract(contract_path)
    login = base64.b64encode(f"{user}:{password}".encode()).decode()
    passed = failed = 0
    for name, example in requests.items():
        request = urllib.request.Request(url, data=json.dumps(example["value"]).encode(), method="POST",
                                         headers={"Authorization": "Basic " + login,
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as response:
            status, content_type, body = response.status, response.headers.get("Content-Type", ""), response.read()
        reply = json.loads(body)
        try:
            shape = checker.check_http(status, content_type, body)
        except Misfit as misfit:
            shape = f"does not fit: {misfit}"
        expected = replies.get(name, {}).get("value")
        # Serialised, so that the order of the members counts too.
        if status == 200 and shape.startswith("200 ") and json.dumps(reply) == json.dumps(expected):
            passed += 1
            print(f"ok   {name}: {shape}")
        else:
            failed += 1
            print(f"FAIL {name}: status {status}, {shape}\n  got      {reply}\n  expected {expected}")
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed or passed == 0 else 0)


if __name__ == "__main__":
    main()
