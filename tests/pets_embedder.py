"""A deterministic embedder importable by name, for the commands' --embedder
MODULE:NAME in the tests (no model): pets point one way, the rest another."""


def pets(texts: list[str]) -> list[list[float]]:
    return [[1.0, 0.0] if any(word in text for word in ("dog", "cat", "pet")) else [0.0, 1.0] for text in texts]


class NotAnEmbedder:
    """Neither callable nor an object with embed_documents and embed_query."""


not_an_embedder = NotAnEmbedder()
