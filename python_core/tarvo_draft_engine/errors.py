"""The one failure type the modules turn into `ok: false`."""


class EngineError(Exception):
    """A failure whose text is shown to the user as it is (Chinese, with a cause)."""

    def __init__(self, message, **extra):
        super().__init__(message)
        self.message = message
        self.extra = extra
