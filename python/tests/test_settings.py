"""Mode, orientation and the sensor settings read back through the library."""

import pytest

import zel32

from conftest import OP_OPEN


def test_mode_round_trip_and_its_resolution(scanner):
    for mode, dpi, shape in [(1, 500.0, (292, 248)), (0, 340.0, (255, 256))]:
        scanner.mode = mode
        assert scanner.mode == mode and isinstance(scanner.mode, zel32.Mode)
        assert (scanner.resolution, scanner.image_shape) == (dpi, shape)


def test_an_unknown_mode_is_the_librarys_failure(scanner):
    with pytest.raises(zel32.FailedError, match="ZelSetMode answered 1"):
        scanner.mode = 2
    assert scanner.mode == zel32.Mode.CORRECTED


@pytest.mark.parametrize("code", [0, 1, 2, 3, 7])
def test_orientation_round_trip(scanner, code):
    scanner.orientation = code
    assert scanner.orientation == code


def test_a_mode_change_sets_the_orientation_back(scanner):
    assert scanner.orientation is zel32.Orientation.ROTATE180
    scanner.orientation = zel32.Orientation.MIRROR
    scanner.mode = zel32.Mode.CORRECTED  # the current mode: nothing changes
    assert scanner.orientation is zel32.Orientation.MIRROR
    scanner.mode = zel32.Mode.PLAIN
    assert scanner.orientation is zel32.Orientation.ROTATE180


@pytest.mark.parametrize("written, read", [
    ((30, 50, 2), (30, 50, 2)),
    ((0, 100, 8), (0, 100, 8)),
    ((500, 65535, 0), (100, 100, 1)),  # the library clamps
])
def test_settings_round_trip(scanner, written, read):
    scanner.capture()  # a single capture leaves the sensor open
    scanner.config = written
    assert scanner.config == read
    assert (scanner.config_a, scanner.config_b, scanner.config_c) == read


def test_settings_given_while_the_sensor_is_closed_reach_it_at_the_next_capture(scanner, sim):
    # After ZelInit the sensor is closed: it reports its old values until a
    # capture opens it and sends the new ones.
    scanner.config_a = 40
    scanner.config_b = 20
    scanner.config_c = 3
    assert scanner.config == (0, 0, 1)
    sim.clear_calls()
    scanner.capture()
    assert OP_OPEN in sim.ops()
    assert scanner.config == (40, 20, 3)


def test_one_setting_changes_alone(scanner):
    scanner.capture()
    scanner.config = (10, 20, 3)
    scanner.config_b = 70
    assert scanner.config == (10, 70, 3)


def test_a_refused_setting_raises(scanner, sim):
    scanner.capture()
    sim.configure("FAULT_SETTING", "b")
    with pytest.raises(zel32.FailedError, match="ZelSetConfig answered 1"):
        scanner.config = (10, 20, 3)


@pytest.mark.parametrize("name, value", [
    ("mode", -1), ("mode", 65536), ("orientation", 1 << 20), ("config_a", -5), ("config_c", 70000),
])
def test_values_outside_16_bits_never_reach_the_library(scanner, name, value):
    before = scanner.config, scanner.mode, scanner.orientation
    with pytest.raises(ValueError, match="0 to 65535"):
        setattr(scanner, name, value)
    assert (scanner.config, scanner.mode, scanner.orientation) == before


@pytest.mark.parametrize("values", [(1, 2), (1, 2, 3, 4)])
def test_settings_are_three_values(scanner, values):
    with pytest.raises(ValueError, match="three values"):
        scanner.config = values


def test_information(scanner):
    assert scanner.version == zel32._version.VERSION_TEXT
    assert scanner.framegrabber_name == "Quorbix QVS5100"
    scanner.tune()
