import pytest

from service.core.constraints import util


@pytest.fixture
def stand_in_family(monkeypatch):
    """Let the host's fitting know a stand-in family by name and parameter count: the record door
    asks it which families it evaluates and whether it takes the parameters."""
    def know(family, count):
        known, takes = util.distribution_parameter_count, util.distribution_takes
        monkeypatch.setattr(util, "distribution_parameter_count", lambda name: count if name == family else known(name))
        monkeypatch.setattr(util, "distribution_takes",
                            lambda name, parameters: name == family or takes(name, parameters))
    return know
