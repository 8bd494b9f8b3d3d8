"""The pytest plugin of melvo: the fixture ``melvo_board``.

Installed with the package (entry point ``pytest11``): any test may take
``melvo_board``, a virtual board served for that test alone (the value of
:func:`melvo.sim.serve`), and the marker ``melvo_board(**options)`` passes
melvo-sim's options to it::

    @pytest.mark.melvo_board(temperature=41.5)
    def test_reads_the_temperature(melvo_board):
        with melvo.Link.usb(melvo_board.port) as link:
            assert link.temperature() == 41.5
"""

from typing import Iterator

import pytest

from . import sim


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "melvo_board(**options): melvo-sim serve options of the test's melvo_board")


@pytest.fixture
def melvo_board(request: pytest.FixtureRequest) -> Iterator[sim.Board]:
    """A virtual board served for this test (melvo.sim.serve): ``.port`` for
    melvo.Link.usb, ``.ctl`` for its faults."""
    marker = request.node.get_closest_marker("melvo_board")
    options = dict(marker.kwargs) if marker is not None else {}
    with sim.serve(**options) as board:
        yield board
