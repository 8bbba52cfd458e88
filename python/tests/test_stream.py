"""Continuous capture: frames while iterating, capture stopped whenever the
iteration ends."""

import gc
import threading

import pytest

import zel32

from conftest import OP_CLOSE, OP_GRAB, OP_SET_ACQUISITION


def stopped(sim):
    """Capture was stopped: acquisition off, then the sensor closed, and no
    grab since."""
    calls = sim.calls()
    if (OP_SET_ACQUISITION, (0, 1)) not in calls:
        return False
    after = [op for op, _ in calls[calls.index((OP_SET_ACQUISITION, (0, 1))):]]
    return OP_CLOSE in after and OP_GRAB not in after[after.index(OP_CLOSE):]


def test_a_counted_stream_delivers_its_frames_and_stops(scanner, sim):
    frames = list(scanner.stream(count=4))
    assert len(frames) == 4
    assert all(f.shape == (255, 256) and f.image is zel32.Image.DELIVERED for f in frames)
    assert stopped(sim)
    assert scanner.capture().shape == (255, 256)  # single capture again


def test_capture_runs_while_the_loop_runs_and_stops_when_it_breaks(scanner, sim):
    for number, frame in enumerate(scanner.stream()):
        assert not stopped(sim)
        if number == 5:
            break
    assert stopped(sim)


def test_a_stream_left_unfinished_stops_when_it_is_dropped(scanner, sim):
    frames = scanner.stream()
    next(frames)
    assert frames.running
    del frames
    gc.collect()
    assert stopped(sim)
    scanner.capture()


def test_a_stream_stops_at_the_end_of_its_block(scanner, sim):
    with scanner.stream() as frames:
        next(frames)
        sim.clear_calls()
    assert stopped(sim)
    with pytest.raises(StopIteration):
        next(frames)


def test_a_stream_of_no_frames_never_starts(scanner, sim):
    assert list(scanner.stream(count=0)) == []
    assert OP_SET_ACQUISITION not in sim.ops()


def test_closing_the_scanner_stops_its_stream(sim):
    scanner = zel32.open()
    frames = scanner.stream()
    next(frames)
    scanner.close()
    assert stopped(sim)
    with pytest.raises(StopIteration):
        next(frames)


def test_one_stream_at_a_time_and_no_single_capture_beside_it(scanner):
    frames = scanner.stream()
    next(frames)
    with pytest.raises(zel32.BusyError, match="already open"):
        scanner.stream()
    with pytest.raises(zel32.BusyError, match="stream is open"):
        scanner.capture()
    frames.close()
    assert not frames.running
    scanner.capture()
    next(iter(scanner.stream()))


def test_capture_from_another_thread_during_a_stream_is_refused_at_once(scanner, sim):
    # The stream's thread holds the binding's lock from just before its
    # ZelCaptureFrame until the capture from this thread has been refused: a
    # capture that waited for the lock would only get it when the stream's
    # wait below gave up, and the stream would see that.
    frames = scanner.stream()
    next(frames)
    inside = threading.Event()
    refused = threading.Event()
    released = []
    buffer_of = scanner._delivered_buffer

    def announced_buffer():  # called under the lock, just before ZelCaptureFrame
        inside.set()
        released.append(refused.wait(60))
        return buffer_of()

    scanner._delivered_buffer = announced_buffer
    waiting = threading.Thread(target=lambda: next(frames, None))
    waiting.start()
    assert inside.wait(60)
    with pytest.raises(zel32.BusyError, match="stream is open"):
        scanner.capture()
    refused.set()
    waiting.join()
    assert released == [True]  # refused while the stream held the lock
    del scanner._delivered_buffer
    frames.close()
    scanner.capture()


@pytest.mark.parametrize("count", [-1, 2.5, "3"])
def test_a_bad_count_is_refused(scanner, count):
    with pytest.raises((ValueError, TypeError)):
        scanner.stream(count=count)
    next(scanner.stream())  # nothing left behind


def test_a_failing_sensor_ends_the_stream_with_the_status_and_capture_recovers(scanner, sim):
    sim.configure("FAULT_GRAB_EVERY", 0)  # every grab fails
    frames = scanner.stream()
    with pytest.raises(zel32.FailedError) as caught:
        next(frames)
    assert (caught.value.function, caught.value.status) == ("ZelCaptureFrame", 1)
    assert not frames.running
    sim.configure("FAULT_GRAB_EVERY", None)
    assert len(list(scanner.stream(count=2))) == 2
