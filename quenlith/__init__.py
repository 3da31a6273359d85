"""quenlith: a memory runtime for software agents."""

from .quenlith_runtime import (
    CommitUnknownError,
    CorruptStoreError,
    InternalFault,
    InvalidArgumentError,
    NotFoundError,
    NotSupportedError,
    QuenlithError,
    Runtime,
    StorageError,
    StoreBusyError,
    StoreClosedError,
    StoreUnavailableError,
)

# The module's classes in its order: Runtime, then the errors (the base, one class per
# cause, the fault).
__all__ = [
    "Runtime",
    "QuenlithError",
    "StorageError",
    "InvalidArgumentError",
    "NotFoundError",
    "StoreBusyError",
    "StoreUnavailableError",
    "CommitUnknownError",
    "NotSupportedError",
    "StoreClosedError",
    "CorruptStoreError",
    "InternalFault",
    "__version__",
]
__version__ = "0.1.0"
