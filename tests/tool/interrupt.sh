#!/bin/sh
# Starts a long continuous capture, sends one Ctrl-C (SIGINT) once a few
# frames are written, and exits with zelcap's exit code.
"$1" capture -n 100000 -o f%06d.bmp &
pid=$!
tries=0
while [ ! -f f000002.bmp ] && [ $tries -lt 600 ]; do
    sleep 0.05
    tries=$((tries + 1))
done
kill -INT $pid
wait $pid
