"""The emulated link against what it was set to: each realised quantity from
the link's own per-packet log (and ping's own per-packet figures) beside the
set value, with a bound that is the target itself where the quantity is
deterministic and a statistical one where it is random.

usage:
  linkemu_check.py delay LOG_DIR SET_MS PING_OUT
  linkemu_check.py jitter LOG_DIR SET_MS J_MS SHAPE LABEL [PING_OUT]
  linkemu_check.py loss LOG_DIR PCT[:BURST] PING_OUT
  linkemu_check.py rate LOG_DIR MBIT IPERF_BPS

LOG_DIR holds the link's up.log and down.log (columns ARRIVAL_US PLANNED_US
DEPARTURE_US FATE LEN PAYLOAD PROTO ...), PING_OUT the output of
`ping -n` without -q (one "icmp_seq=N ... time=T ms" line per reply).
Prints one table row per line, tab-separated: measure, ours, reference,
ratio or difference, target, met ("yes"/"missed").

Bounds. Deterministic quantities (a delay, a rate) must be within
max(1 %, 0.2 ms) and 1 % of the set value. A random one is compared with
its set distribution at 99.9 % two-sided (z = 3.29): a sample standard
deviation s of n values from a distribution of kurtosis k has relative
standard error sqrt((k - 1) / (4 n)) (uniform k = 1.8, normal 3, the sum of
two uniforms 2.4); a loss share over n packets has the binomial error
sqrt(p (1 - p) / n), times sqrt((1 + l) / (1 - l)) for a Gilbert-Elliott
chain whose lag-1 correlation is l = 1 - 1/B - p / (B (1 - p)); a mean
burst length over m bursts of geometric length (mean B) has the error
sqrt(B (B - 1) / m).
"""
import math
import re
import sys

from linkemu_lines import parse_packet

Z = 3.29  # two-sided 99.9 %
KURTOSIS = {"uniform": 1.8, "normal": 3.0}


def read_log(path):
    """The packets of a link log (linkemu_lines.Packet), in the log's order."""
    with open(path) as f:
        return [p for p in map(parse_packet, f) if p is not None]


def stats(values):
    n = len(values)
    if n == 0:
        return 0, 0.0, 0.0, 0.0, 0.0
    mean = sum(values) / n
    var = sum((v - mean) ** 2 for v in values) / (n - 1) if n > 1 else 0.0
    return n, mean, math.sqrt(var), min(values), max(values)


def transits(rows, proto):
    """One-way delays (ms) of the passed packets of `proto`, and their lateness (ms)."""
    t = [(r.departure - r.arrival) / 1000.0 for r in rows
         if r.fate == "P" and r.proto == proto]
    late = [(r.departure - r.planned) / 1000.0 for r in rows
            if r.fate == "P" and r.proto == proto]
    return t, late


def ping_rtts(path):
    """(transmitted, {seq: rtt_ms}) of a `ping -n` output."""
    rtts, sent = {}, 0
    for line in open(path, errors="replace"):
        m = re.search(r"icmp_seq=(\d+) .*time=([\d.]+) ms", line)
        if m:
            rtts[int(m.group(1))] = float(m.group(2))
        m = re.match(r"(\d+) packets transmitted", line)
        if m:
            sent = int(m.group(1))
    return sent, rtts


def row(measure, ours, reference, ratio, target, met):
    print("\t".join([measure, ours, reference, ratio, target, "yes" if met else "missed"]))


def sd_bound(n, kurtosis):
    return Z * math.sqrt((kurtosis - 1) / (4 * n)) if n > 0 else float("inf")


def delay_tolerance(set_ms):
    return max(0.01 * set_ms, 0.2)


def check_delay(log_dir, set_ms, ping_out):
    tol = delay_tolerance(set_ms)
    for d in ("up", "down"):
        t, _ = transits(read_log("%s/%s.log" % (log_dir, d)), 1)
        n, mean, _, lo, hi = stats(t)
        row("delay %g ms %s: log one-way ms, mean (min–max; n)" % (set_ms, d),
            "%.3f (%.3f–%.3f; %d)" % (mean, lo, hi, n), "%.3f" % set_ms,
            "%+.3f ms" % (mean - set_ms), "mean within %.1f ms" % tol,
            n > 0 and abs(mean - set_ms) <= tol)
    _, rtts = ping_rtts(ping_out)
    n, mean, _, lo, hi = stats(list(rtts.values()))
    want = 2 * set_ms
    row("delay 2 × %g ms: ping RTT ms, mean (min–max; n)" % set_ms,
        "%.3f (%.1f–%.1f; %d)" % (mean, lo, hi, n), "%.3f" % want, "%+.3f ms" % (mean - want),
        "mean within %.1f ms" % delay_tolerance(want),
        n > 0 and abs(mean - want) <= delay_tolerance(want))


def check_jitter(log_dir, set_ms, j_ms, shape, label, ping_out=None):
    """The one-way spread of the ICMP (ping) or UDP packets in each direction
    against the set distribution; with PING_OUT also ping's RTT spread."""
    sigma = j_ms / math.sqrt(3) if shape == "uniform" else j_ms
    k = KURTOSIS[shape]
    proto = 1 if ping_out else 17
    what = "ping" if ping_out else "UDP"
    for d in ("up", "down"):
        t, late = transits(read_log("%s/%s.log" % (log_dir, d)), proto)
        n, mean, sd, lo, hi = stats(t)
        b = sd_bound(n, k)
        r = sd / sigma if sigma > 0 else 0
        row("jitter %s %g ms, %s, %s: log one-way sd ms (n)" % (shape, j_ms, label, d),
            "%.3f (%d %s)" % (sd, n, what), "%.3f" % sigma, "%.4f" % r,
            "±%.2f %% (99.9 %%, n)" % (100 * b), n > 1 and abs(r - 1) <= b)
        # The mean is the set delay, to the deterministic tolerance plus its
        # own sampling error.
        tol = delay_tolerance(set_ms) + Z * sigma / math.sqrt(max(n, 1))
        row("jitter %s %g ms, %s, %s: log one-way mean ms" % (shape, j_ms, label, d),
            "%.3f" % mean, "%.3f" % set_ms, "%+.3f ms" % (mean - set_ms),
            "within %.2f ms" % tol, n > 0 and abs(mean - set_ms) <= tol)
        if shape == "uniform" and n > 0:
            # Every delay lies within ±J (plus the host's lateness, which the
            # log records), and n draws reach both ends: the chance that no
            # draw falls within 0.2 ms of an end is (1 - 0.2 / 2J)^n.
            lo_j, hi_j = lo - set_ms, hi - set_ms
            slack = max(late) if late else 0
            ok = lo_j >= -j_ms - 0.001 and hi_j <= j_ms + slack + 0.001
            ok = ok and lo_j <= -j_ms + 0.2 and hi_j >= j_ms - 0.2
            row("jitter uniform %g ms, %s, %s: log one-way range ms" % (j_ms, label, d),
                "%+.3f … %+.3f" % (lo_j, hi_j), "±%.3f" % j_ms,
                "late ≤ %.3f ms" % slack, "inside ±J (+ lateness), ends within 0.2 ms", ok)
    if ping_out:
        _, rtts = ping_rtts(ping_out)
        n, _, sd, _, _ = stats(list(rtts.values()))
        # RTT = up + down: the sum of two independent draws.
        want = math.sqrt(2) * sigma
        b = sd_bound(n, 3 + (k - 3) / 2)
        r = sd / want if want > 0 else 0
        row("jitter %s %g ms, %s: ping RTT sd ms (n)" % (shape, j_ms, label),
            "%.3f (%d)" % (sd, n), "%.3f (√2 × %.3f)" % (want, sigma), "%.4f" % r,
            "±%.2f %% (99.9 %%, n)" % (100 * b), n > 1 and abs(r - 1) <= b)


def loss_params(text):
    """(p, burst) of "PCT" or "PCT:BURST"; burst None for random loss."""
    if ":" in text:
        pct, burst = text.split(":")
        return float(pct) / 100, float(burst)
    return float(text) / 100, None


def check_loss(log_dir, text, ping_out):
    p, burst = loss_params(text)
    fates = [r.fate for r in read_log("%s/up.log" % log_dir) if r.proto == 1]
    n = len(fates)
    lost = sum(f != "P" for f in fates)
    sent, rtts = ping_rtts(ping_out)
    ping_lost = sent - len(rtts)
    row("loss %s %% up: ping's lost = the log's drops (requests)" % text,
        "%d (%d)" % (ping_lost, lost), "%d sent, %d in the log" % (sent, n), "%d" % (ping_lost - lost),
        "equal", sent == n and ping_lost == lost)
    corr = 0.0
    if burst is not None:
        corr = 1 - 1 / burst - p / (burst * (1 - p))
    se = math.sqrt(p * (1 - p) / max(n, 1) * (1 + corr) / (1 - corr))
    share = lost / n if n else 0
    kind = "bursty, l = %.3f" % corr if burst is not None else "binomial"
    row("loss %s %% up: realised share %% (n)" % text, "%.3f (%d)" % (100 * share, n),
        "%.3f" % (100 * p), "%+.3f pt" % (100 * (share - p)),
        "±%.3f pt (99.9 %%, %s)" % (100 * Z * se, kind), n > 0 and abs(share - p) <= Z * se)
    if burst is not None:
        runs, cur = [], 0
        for f in fates:
            if f != "P":
                cur += 1
            elif cur:
                runs.append(cur)
                cur = 0
        if cur:
            runs.append(cur)
        m = len(runs)
        mean = sum(runs) / m if m else 0
        bse = math.sqrt(burst * (burst - 1) / max(m, 1))
        row("loss %s %% up: mean burst packets (bursts)" % text, "%.2f (%d)" % (mean, m),
            "%g" % burst, "%+.2f" % (mean - burst), "±%.2f (99.9 %%, geometric)" % (Z * bse),
            m > 0 and abs(mean - burst) <= Z * bse)


def check_rate(log_dir, mbit, iperf_bps):
    """The bottleneck's own rate from the departures (IP bytes) in the
    transfer's steady part, and iperf3's goodput against rate × 1448/1500."""
    rows = [r for r in read_log("%s/down.log" % log_dir) if r.fate == "P"]
    data = [r for r in rows if r.proto == 6 and r.payload > 0]
    rate = mbit * 1e6
    if len(data) < 2:
        row("rate %g Mbit/s: link departures Mbit/s" % mbit, "n/a", "%.1f" % mbit, "", "0.99–1.01",
            False)
        return
    lo = data[0].departure + 1000000
    hi = data[-1].departure - 200000
    window = [r for r in rows if lo <= r.departure < hi]
    busy = sum(r.planned - r.arrival > 1000 for r in window if r.proto == 6 and r.payload > 0)
    n_data = sum(r.proto == 6 and r.payload > 0 for r in window)
    # Departures of back-to-back packets are one packet's time apart: the
    # span from the first to the last covers all but the first's bytes.
    span_s = (window[-1].departure - window[0].departure) / 1e6 if len(window) > 1 else 0
    got = sum(r.length for r in window[1:]) * 8 / span_s if len(window) > 1 else 0
    r = got / rate
    row("rate %g Mbit/s: link departures Mbit/s (data packets that queued)" % mbit,
        "%.2f (%.0f %%)" % (got / 1e6, 100.0 * busy / max(n_data, 1)), "%.2f" % mbit, "%.4f" % r,
        "0.99–1.01", 0.99 <= r <= 1.01)
    ideal = rate * 1448 / 1500
    r = float(iperf_bps) / ideal if iperf_bps else 0
    row("rate %g Mbit/s: iperf3 TCP down goodput Mbit/s (rate × 1448/1500)" % mbit,
        "%.2f" % (float(iperf_bps or 0) / 1e6), "%.2f" % (ideal / 1e6), "%.4f" % r, "0.99–1.01",
        0.99 <= r <= 1.01)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "delay":
        check_delay(args[0], float(args[1]), args[2])
    elif cmd == "jitter":
        check_jitter(args[0], float(args[1]), float(args[2]), args[3], args[4],
                     args[5] if len(args) > 5 else None)
    elif cmd == "loss":
        check_loss(args[0], args[1], args[2])
    elif cmd == "rate":
        check_rate(args[0], float(args[1]), args[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
