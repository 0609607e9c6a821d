"""A first look at vornex: its version, its constants and its exception family."""

import vornex

print(f"vornex {vornex.__version__}")
print("API-key variables of the hosted providers:")
for provider, variable in vornex.PROVIDER_ENV_VARS:
    print(f"  {provider:<11} {variable}")

try:
    raise vornex.RateLimitError("slow down")
except vornex.VornexError as err:
    print(f"caught {type(err).__name__} through VornexError: {err}")
