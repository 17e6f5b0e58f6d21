"""Errors of the job library's service clients.

Each carries a message and a detail object (a response, or its body text). The detail is kept
for the caller to inspect but is never part of the error's text: a response may carry
credentials.
"""

__all__ = ["ClientError", "AuthenticationError", "ObjectNotFoundError", "DependentServiceError"]


class ClientError(Exception):
    """A request to a dependent service failed."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.message = message
        self.detail = detail

    def __str__(self):
        return str(self.message)

    def __repr__(self):
        return f"{type(self).__name__}({self.message!r})"


class AuthenticationError(ClientError):
    """The credentials sent were refused (HTTP 401)."""


class ObjectNotFoundError(ClientError):
    """The requested object does not exist (HTTP 404)."""


class DependentServiceError(ClientError):
    """The dependent service failed otherwise."""
