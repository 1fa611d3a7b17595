#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that acts as a distant link between its clients
and one server: a rate shared per direction and a one-way delay.

  farlink.py --listen PORT --to [HOST:]PORT [--rate MBIT] [--delay MS]
             [--segment BYTES] [--queue BYTES] [--burst BYTES]
             [--no-handshake] [--port-file FILE]

Every accepted connection gets its own connection to the target. What one
side sends is cut into segments of at most --segment bytes (1448, a TCP
segment); each segment leaves when the direction's token bucket (--rate
Mbit/s, 20; --burst bytes, 0: a link with no burst, each byte waits its turn)
has room for it, in the order segments arrived over all connections, and is
handed to the other side no earlier than its departure plus --delay ms (25).
Order is kept per connection and an end of stream (or a reset) follows the
last segment. A connection whose bytes not yet handed over exceed --queue
(1 MiB) is not read until half of them have gone (as a full window would
hold its sender).

Both ends reach the relay over loopback at once, so the link's set-up round
trip is modelled: a client's first bytes leave no earlier than one round trip
after it connected, as after a SYN and its answer (--no-handshake: at once).
TCP's slow start and losses are not modelled.

Listens on 127.0.0.1:PORT (0: a free port), prints "ready PORT" and writes
PORT to --port-file once it does. Ends on SIGTERM or SIGINT: stops
accepting, closes every connection and prints to stderr what it carried and
how late its deliveries were against their due times (a busy machine delays
the relay too); SIGUSR1 prints the same and goes on.
"""
import argparse
import asyncio
import collections
import os
import signal
import socket
import struct
import sys


class Direction:
    """One direction of the link, shared by every connection: a token bucket
    whose debt is the bytes queued ahead (so a segment's departure is when the
    bucket has paid for it and every segment before it)."""

    def __init__(self, rate_bytes, burst):
        self.rate = rate_bytes
        self.burst = burst
        self.tokens = float(burst)
        self.stamp = None
        self.bytes = 0
        # How late deliveries were against their due time (scheduling).
        self.late_sum = self.late_max = 0.0
        self.deliveries = 0

    def delivered(self, lateness):
        self.deliveries += 1
        self.late_sum += lateness
        self.late_max = max(self.late_max, lateness)

    def lateness(self):
        mean = self.late_sum / self.deliveries if self.deliveries else 0.0
        return "%d deliveries late by %.2f ms on average, %.1f ms at most" % (
            self.deliveries, mean * 1000, self.late_max * 1000)

    def departure(self, now, size):
        self.bytes += size
        if self.rate <= 0:
            return now
        if self.stamp is not None:
            self.tokens = min(self.burst, self.tokens + (now - self.stamp) * self.rate)
        self.stamp = now
        self.tokens -= size
        return now if self.tokens >= 0 else now + -self.tokens / self.rate


END, RESET = object(), object()


class Half:
    """The bytes of one connection going one way: segments with the time each
    may be handed over, delivered in order by one timer."""

    def __init__(self, pipe, direction, not_before):
        self.pipe = pipe
        self.direction = direction
        self.not_before = not_before
        self.source = None  # transports, set when connected
        self.dest = None
        self.queue = collections.deque()  # (due, bytes | END | RESET)
        self.queued = 0
        self.timer = None
        self.paused = False
        self.ended = False  # its end is queued
        self.finished = False  # and handed over, or nobody is left to take it
        self.last_due = 0.0

    def push(self, data):
        loop = self.pipe.loop
        sent = max(loop.time(), self.not_before)
        seg = self.pipe.config.segment
        for i in range(0, len(data), seg):
            piece = data[i:i + seg]
            self._add(self.direction.departure(sent, len(piece)), piece)
            self.queued += len(piece)
        self.pressure()

    def end(self, reset):
        if self.ended or self.pipe.closed:
            return
        self.ended = True
        sent = max(self.pipe.loop.time(), self.not_before)
        self._add(self.direction.departure(sent, 0), RESET if reset else END)

    def _add(self, departure, item):
        due = max(departure + self.pipe.config.delay, self.last_due)
        self.last_due = due
        self.queue.append((due, item))
        if self.timer is None:
            self.timer = self.pipe.loop.call_at(self.queue[0][0], self.flush)

    def flush(self):
        self.stop()
        if self.dest is None:
            return  # the target is not connected yet: connect() flushes once it is
        now = self.pipe.loop.time()
        if self.queue and self.queue[0][0] <= now:
            self.direction.delivered(now - self.queue[0][0])
        out = []
        while self.queue and self.queue[0][0] <= now and isinstance(self.queue[0][1], bytes):
            out.append(self.queue.popleft()[1])
        if out:
            data = b"".join(out)
            self.queued -= len(data)
            if not self.dest.is_closing():
                self.dest.write(data)
        if self.queue and self.queue[0][0] <= now:
            item = self.queue.popleft()[1]
            self.finished = True
            if not self.dest.is_closing():
                if item is RESET:
                    # The reset after the bytes before it, as the peer saw it.
                    self.dest.get_extra_info("socket").setsockopt(
                        socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.dest.close()
                elif self.dest.can_write_eof():
                    self.dest.write_eof()
            self.pipe.half_done()
        elif self.queue:
            self.timer = self.pipe.loop.call_at(self.queue[0][0], self.flush)
        self.pressure()

    def pressure(self):
        if self.source is None or self.source.is_closing():
            return
        held = self.queued + (self.dest.get_write_buffer_size() if self.dest else 0)
        cap = self.pipe.config.queue
        if not self.paused and held > cap:
            self.paused = True
            self.source.pause_reading()
        elif self.paused and held <= cap // 2:
            self.paused = False
            self.source.resume_reading()

    def stop(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None


class End(asyncio.Protocol):
    """One socket of a relayed connection: what it reads goes into `out`, what
    it may write comes from `into`."""

    def __init__(self, pipe, out, into):
        self.pipe, self.out, self.into = pipe, out, into
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        transport.set_write_buffer_limits(high=self.pipe.config.queue // 4)
        self.out.source = transport
        self.into.dest = transport

    def data_received(self, data):
        self.out.push(data)

    def eof_received(self):
        self.out.end(reset=False)
        return True  # half-closed: the other way still flows

    def connection_lost(self, exc):
        self.out.end(reset=exc is not None)
        self.out.source = None
        if self.into.dest is self.transport and not self.into.finished:
            # Nobody left to deliver to.
            self.into.stop()
            self.into.finished = True
            self.pipe.half_done()

    def resume_writing(self):
        self.into.pressure()


class Pipe:
    """One relayed connection: the client's socket, the target's, and the
    two halves between them."""

    def __init__(self, relay, loop):
        self.relay, self.loop, self.config = relay, loop, relay.config
        now = loop.time()
        rtt = 2 * self.config.delay if self.config.handshake else 0.0
        # The client may send once its SYN is answered; the server once the
        # SYN has reached it.
        self.up = Half(self, relay.up, now + rtt)
        self.down = Half(self, relay.down, now + rtt / 2)
        self.client = End(self, self.up, self.down)
        self.server = None
        self.closed = False

    async def connect(self):
        try:
            await self.loop.create_connection(lambda: self._server_end(), self.config.host, self.config.port)
        except OSError as e:
            print("farlink: cannot reach %s:%d: %s" % (self.config.host, self.config.port, e), file=sys.stderr)
            self.close(abort=True)
            return
        self.up.flush()

    def _server_end(self):
        self.server = End(self, self.down, self.up)
        return self.server

    def half_done(self):
        if self.up.finished and self.down.finished:
            self.close()

    def close(self, abort=False):
        if self.closed:
            return
        self.closed = True
        self.relay.pipes.discard(self)
        for half in (self.up, self.down):
            half.stop()
        for end in (self.client, self.server):
            if end is not None and end.transport is not None and not end.transport.is_closing():
                end.transport.abort() if abort else end.transport.close()


class Relay:
    def __init__(self, config):
        self.config = config
        rate = config.rate * 1e6 / 8
        self.up = Direction(rate, config.burst)
        self.down = Direction(rate, config.burst)
        self.pipes = set()
        self.accepted = 0

    def report(self):
        print("farlink: %d connections; to the server %d bytes, %s; back %d bytes, %s" %
              (self.accepted, self.up.bytes, self.up.lateness(), self.down.bytes, self.down.lateness()),
              file=sys.stderr, flush=True)

    def accept(self):
        loop = asyncio.get_running_loop()
        pipe = Pipe(self, loop)
        self.pipes.add(pipe)
        self.accepted += 1
        loop.create_task(pipe.connect())
        return pipe.client


def target(text):
    host, _, port = text.rpartition(":")
    return (host or "127.0.0.1", int(port))


async def serve(config):
    relay = Relay(config)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(relay.accept, "127.0.0.1", config.listen, reuse_address=True, backlog=128)
    port = server.sockets[0].getsockname()[1]
    if config.port_file:
        with open(config.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(config.port_file + ".tmp", config.port_file)
    print("ready %d" % port, flush=True)
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    loop.add_signal_handler(signal.SIGUSR1, relay.report)
    await stop
    server.close()
    for pipe in list(relay.pipes):
        pipe.close(abort=True)
    await server.wait_closed()
    relay.report()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--to", type=target, required=True)
    ap.add_argument("--rate", type=float, default=20.0, help="Mbit/s each way (0: unlimited)")
    ap.add_argument("--delay", type=float, default=25.0, help="one-way delay in ms")
    ap.add_argument("--segment", type=int, default=1448)
    ap.add_argument("--queue", type=int, default=1 << 20)
    ap.add_argument("--burst", type=int, default=0)
    ap.add_argument("--no-handshake", dest="handshake", action="store_false")
    ap.add_argument("--port-file")
    config = ap.parse_args()
    config.host, config.port = config.to
    config.delay /= 1000.0
    if config.segment < 1 or config.queue < 2 or config.burst < 0 or config.rate < 0 or config.delay < 0:
        ap.error("--segment, --queue, --burst, --rate and --delay must be positive")
    asyncio.run(serve(config))
    return 0


if __name__ == "__main__":
    sys.exit(main())
