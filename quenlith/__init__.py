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

__all__ = [
    "CommitUnknownError",
    "CorruptStoreError",
    "InternalFault",
    "InvalidArgumentError",
    "NotFoundError",
    "NotSupportedError",
    "QuenlithError",
    "Runtime",
    "StorageError",
    "StoreBusyError",
    "StoreClosedError",
    "StoreUnavailableError",
    "__version__",
]
__version__ = "0.1.0"
