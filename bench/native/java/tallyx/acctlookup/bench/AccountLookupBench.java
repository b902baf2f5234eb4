// Calls per second of each native method from 1, 2 and 4 Java threads, and from 4 threads that
// take one shared lock around every call, which is what a library-wide lock would allow at best.
//   AccountLookupBench [SECONDS_PER_FIGURE [CASE...]]   the table, of every case or the named ones
//   AccountLookupBench CASE THREADS CALLS [locked]      a fixed amount of work, for timing from
//   outside
package tallyx.acctlookup.bench;

import com.orvex.hub.collector.web.auth.UnixAccountInfo;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.LongAdder;

public final class AccountLookupBench {
    private AccountLookupBench() {}

    private record Case(String id, String name, Runnable call) {}

    private static byte[] bytes(String text) { return text.getBytes(StandardCharsets.ISO_8859_1); }

    private static void require(boolean ok, String what) {
        if (!ok) {
            throw new IllegalStateException("benchmark call gave no result: " + what);
        }
    }

    private static List<Case> cases() {
        byte[] key = bytes("alice-secret");
        byte[] sha512 = bytes("$6$Kx7Qp2vL9s");
        byte[] md5 = bytes("$1$md5salt");
        List<Case> cases = new ArrayList<>();
        cases.add(new Case("user-shadow", "getUserInfo, hash from shadow",
            () -> require(UnixAccountInfo.getUserInfo("alice") != null, "alice")));
        cases.add(new Case("user-passwd", "getUserInfo, hash in passwd",
            () -> require(UnixAccountInfo.getUserInfo("erin") != null, "erin")));
        cases.add(new Case("user-missing", "getUserInfo, no such user",
            () -> require(UnixAccountInfo.getUserInfo("nosuchuser") == null, "nosuchuser")));
        cases.add(new Case("group-small", "getGroupInfo, 3 members",
            () -> require(UnixAccountInfo.getGroupInfo("staff") != null, "staff")));
        cases.add(new Case("group-big", "getGroupInfo, 1500 members",
            () -> require(UnixAccountInfo.getGroupInfo("big") != null, "big")));
        cases.add(new Case("crypt-sha512", "crypt, sha512-crypt",
            () -> require(UnixAccountInfo.crypt(key, sha512) != null, "sha512")));
        cases.add(new Case("crypt-md5", "crypt, md5-crypt",
            () -> require(UnixAccountInfo.crypt(key, md5) != null, "md5")));
        return cases;
    }

    private static final Object LOCK = new Object();

    private static void locked(Runnable call) {
        synchronized (LOCK) {
            call.run();
        }
    }

    /** The call as the threads make it: behind one lock for the comparison, else as it is. */
    private static Runnable made(Runnable call, boolean serialised) {
        return serialised ? () -> locked(call) : call;
    }

    /** Starts one thread per body. */
    private static List<Thread> startAll(List<Runnable> bodies) {
        List<Thread> workers = new ArrayList<>();
        for (Runnable body : bodies) {
            Thread worker = new Thread(body);
            worker.start();
            workers.add(worker);
        }
        return workers;
    }

    private static void joinAll(List<Thread> workers) throws InterruptedException {
        for (Thread worker : workers) {
            worker.join();
        }
    }

    /** Calls per second over the given time, summed over all threads. */
    private static double rate(Runnable call, int threads, boolean serialised, double seconds)
        throws InterruptedException {
        Runnable body = made(call, serialised);
        LongAdder calls = new LongAdder();
        CountDownLatch start = new CountDownLatch(1);
        long[] window = new long[2];
        List<Runnable> bodies = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            bodies.add(() -> {
                try {
                    start.await();
                } catch (InterruptedException e) {
                    return;
                }
                long deadline = window[1];
                long n = 0;
                while (System.nanoTime() < deadline) {
                    body.run();
                    ++n;
                }
                calls.add(n);
            });
        }
        List<Thread> workers = startAll(bodies);
        window[0] = System.nanoTime();
        window[1] = window[0] + (long) (seconds * 1e9);
        start.countDown(); // publishes the window to the workers
        joinAll(workers);
        double elapsed = (System.nanoTime() - window[0]) / 1e9;
        return calls.sum() / elapsed;
    }

    /** Runs calls calls, split over threads threads; the time is taken by whoever started us. */
    private static void fixedWork(Runnable call, int threads, long calls, boolean serialised)
        throws InterruptedException {
        Runnable body = made(call, serialised);
        List<Runnable> bodies = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            long share = calls / threads + (t < calls % threads ? 1 : 0);
            bodies.add(() -> {
                for (long n = 0; n < share; ++n) {
                    body.run();
                }
            });
        }
        joinAll(startAll(bodies));
    }

    private static boolean isNumber(String text) {
        try {
            Double.parseDouble(text);
            return true;
        } catch (NumberFormatException e) {
            return false;
        }
    }

    private static Case named(String id) {
        return cases()
            .stream()
            .filter(k -> k.id().equals(id))
            .findFirst()
            .orElseThrow(() -> new IllegalArgumentException("no benchmark case " + id));
    }

    public static void main(String[] args) throws InterruptedException {
        if (args.length >= 3 && !isNumber(args[0])) {
            fixedWork(named(args[0]).call(), Integer.parseInt(args[1]), Long.parseLong(args[2]),
                args.length > 3 && args[3].equals("locked"));
            return;
        }
        double seconds = args.length > 0 ? Double.parseDouble(args[0]) : 2.0;
        List<Case> chosen = new ArrayList<>();
        for (int i = 1; i < args.length; ++i) {
            chosen.add(named(args[i]));
        }
        if (chosen.isEmpty()) {
            chosen = cases();
        }
        System.out.printf("%d processors, %.1f s per figure%n",
            Runtime.getRuntime().availableProcessors(), seconds);
        System.out.printf("%-30s %12s %12s %6s %12s %6s %12s%n", "call", "1 thread/s",
            "2 threads/s", "2/1", "4 threads/s", "4/1", "4 locked/s");
        for (Case c : chosen) {
            rate(c.call(), 4, false, Math.min(0.5, seconds)); // warm-up
            double one = rate(c.call(), 1, false, seconds);
            double two = rate(c.call(), 2, false, seconds);
            double four = rate(c.call(), 4, false, seconds);
            double locked = rate(c.call(), 4, true, seconds);
            System.out.printf("%-30s %12.0f %12.0f %5.2fx %12.0f %5.2fx %12.0f%n", c.name(), one,
                two, two / one, four, four / one, locked);
        }
    }
}
