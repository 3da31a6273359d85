"""What the dashboard's tests put in a store and expect back."""

HOSTILE = '<script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 1"> & "quotes"'
TOKEN = "test-token-0123456789"
BULK = 120
