"""Opening and closing: ZelInit and ZelDone, one scanner object at a time,
nothing called on a closed scanner."""

import threading

import pytest

import zel32

from conftest import OP_OPEN


def test_the_block_closes_the_scanner_also_on_an_exception(sim):
    with pytest.raises(KeyError):
        with zel32.open() as scanner:
            assert not scanner.closed
            raise KeyError("boom")
    assert scanner.closed
    with zel32.open() as again:  # the device was torn down: a new one opens
        again.capture()


def test_an_init_failure_raises_and_leaves_nothing_open(sim):
    sim.configure("FAULT_FACTORY", "on")
    with pytest.raises(zel32.FailedError) as caught:
        zel32.open()
    assert (caught.value.function, caught.value.status) == ("ZelInit", 1)
    sim.configure("FAULT_FACTORY", None)
    with zel32.open() as scanner:
        scanner.capture()


def test_a_refused_open_fails_one_capture_and_the_next_works(scanner, sim):
    sim.configure("FAULT_OPEN", 1)  # the next Open answers 1
    with pytest.raises(zel32.FailedError, match="ZelCaptureFrame answered 1"):
        scanner.capture()
    assert scanner.capture().shape == (255, 256)


def test_a_failing_grab_raises_and_the_next_capture_works(scanner, sim):
    sim.configure("FAULT_GRAB_EVERY", 0)
    with pytest.raises(zel32.FailedError) as caught:
        scanner.capture()
    assert caught.value.status == 1
    sim.configure("FAULT_GRAB_EVERY", None)
    sim.clear_calls()
    scanner.capture()
    assert OP_OPEN in sim.ops()  # the library reopened the lost sensor


def test_one_scanner_object_holds_the_device(sim):
    with zel32.open() as first:
        with pytest.raises(zel32.BusyError, match="another scanner"):
            zel32.open()
        first.capture()  # still the device it opened
    with zel32.open() as second:
        second.capture()


CALLS = {
    "capture": lambda s: s.capture(),
    "raw": lambda s: s.raw(),
    "forensic": lambda s: s.forensic(),
    "stream": lambda s: s.stream(),
    "dump": lambda s: s.dump("never.txt"),
    "tune": lambda s: s.tune(),
    "mode": lambda s: s.mode,
    "set mode": lambda s: setattr(s, "mode", 1),
    "orientation": lambda s: s.orientation,
    "set orientation": lambda s: setattr(s, "orientation", 0),
    "config": lambda s: s.config,
    "set config_a": lambda s: setattr(s, "config_a", 3),
    "resolution": lambda s: s.resolution,
    "image_shape": lambda s: s.image_shape,
    "forensic_shape": lambda s: s.forensic_shape,
    "version": lambda s: s.version,
    "framegrabber_name": lambda s: s.framegrabber_name,
    "enter": lambda s: s.__enter__(),
}


@pytest.mark.parametrize("name", CALLS)
def test_a_closed_scanner_refuses_every_call(sim, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    scanner = zel32.open()
    scanner.close()
    scanner.close()  # a second close does nothing
    with zel32.open() as other:  # a device exists: the closed object must not reach it
        other.mode = 1
        sim.clear_calls()
        with pytest.raises(zel32.ClosedError, match="closed"):
            CALLS[name](scanner)
        assert sim.ops() == []
        assert other.mode == 1
    assert list(tmp_path.iterdir()) == []


def test_frames_outlive_their_scanner(sim):
    with zel32.open() as scanner:
        frame = scanner.capture()
    assert len(frame.to_bitmap()) == 1078 + frame.size  # needs no device


def test_threads_share_a_scanner_one_call_at_a_time(scanner):
    shapes, errors = [], []

    def work(mode):
        try:
            for _ in range(3):
                shapes.append(scanner.capture().shape)
                scanner.raw()
                scanner.orientation = mode
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(code,)) for code in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert shapes == [(255, 256)] * 9
