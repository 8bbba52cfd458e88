#!/bin/sh
# Starts a long continuous capture, sends one Ctrl-C (SIGINT) once a few
# frames are written, and exits with zelcap's exit code.
"$1" capture -n 100000 -o f%06d.bmp &
pid=$!
# However long a busy machine takes for them; a zelcap that ends early ends
# the wait (the test's time-out bounds a hung one).
while [ ! -f f000002.bmp ] && kill -0 $pid 2> /dev/null; do
    sleep 0.05
done
kill -INT $pid
wait $pid
