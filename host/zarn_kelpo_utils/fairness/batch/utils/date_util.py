"""The batch fairness job's clock.

Implementer's choice: wall-clock time (``time.time``) as a whole number of
milliseconds since the epoch, so a difference of two readings divided by 1000
is the elapsed time in seconds.
"""

import time


class DateUtil:
    """Clock readings in milliseconds."""

    @staticmethod
    def current_milli_time():
        """Return the current time in whole milliseconds since the epoch."""
        return time.time_ns() // 1_000_000
