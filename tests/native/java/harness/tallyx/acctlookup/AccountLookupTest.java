// Drives libacctlookup.so through the stand-in collector classes against the fixture account files.
//   AccountLookupTest root|unprivileged JAR_DIR
// root: the shadow file is readable; unprivileged: it is not. JAR_DIR holds the harness, account,
// info and variant jars that the trace scripts' child JVMs are started with.
package tallyx.acctlookup;

import com.orvex.hub.collector.web.auth.UnixAccountInfo;
import com.orvex.hub.collector.web.auth.UnixGroupInfo;
import com.orvex.hub.collector.web.auth.UnixUserInfo;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.IntConsumer;

public final class AccountLookupTest {
    private final Checks checks = new Checks();
    private final boolean shadowReadable;
    private final File jarDir;

    private AccountLookupTest(boolean shadowReadable, File jarDir) {
        this.shadowReadable = shadowReadable;
        this.jarDir = jarDir;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 2 || !(args[0].equals("root") || args[0].equals("unprivileged"))) {
            System.err.println("usage: AccountLookupTest root|unprivileged JAR_DIR");
            System.exit(2);
        }
        AccountLookupTest test = new AccountLookupTest(args[0].equals("root"), new File(args[1]));
        test.usersMatchTheDatabases();
        test.groupsListTheirOwnMembersOnly();
        test.constructorsGetTheCallersOwnNameObjects();
        test.cryptReproducesStoredHashes();
        test.parallelCallsAllGetTheirOwnResults();
        test.tracesAreExactFlushedAndHoldNoHash();
        System.exit(test.checks.finish());
    }

    private static String text(byte[] bytes) {
        return bytes == null ? null : new String(bytes, StandardCharsets.ISO_8859_1);
    }

    /** Null when the user must not be found; the same fields as the expectation otherwise. */
    private static Fixtures.UserExpectation seen(UnixUserInfo user) {
        return user == null
            ? null
            : new Fixtures.UserExpectation(user.name, user.gid, text(user.passwordHash));
    }

    private static Fixtures.GroupCase seen(UnixGroupInfo group) {
        return group == null
            ? null
            : new Fixtures.GroupCase(group.name, group.gid, List.of(group.members));
    }

    private static Fixtures.GroupCase expected(Fixtures.GroupCase group) {
        return group.members() == null ? null : group;
    }

    private void usersMatchTheDatabases() {
        for (Fixtures.UserCase user : Fixtures.USERS) {
            checks.equal("user \"" + user.name() + "\"", user.expected(shadowReadable),
                seen(UnixAccountInfo.getUserInfo(user.name())));
        }
        checks.equal("user null", null, UnixAccountInfo.getUserInfo(null));
    }

    private void groupsListTheirOwnMembersOnly() {
        for (Fixtures.GroupCase group : Fixtures.GROUPS) {
            checks.equal("group \"" + group.name() + "\"", expected(group),
                seen(UnixAccountInfo.getGroupInfo(group.name())));
        }
        checks.equal("group null", null, UnixAccountInfo.getGroupInfo(null));
    }

    private void constructorsGetTheCallersOwnNameObjects() {
        String userName = new String("bob".toCharArray());
        UnixUserInfo user = UnixAccountInfo.getUserInfo(userName);
        checks.that(
            user != null && user.name == userName, "UnixUserInfo holds the caller's String");
        String groupName = new String("staff".toCharArray());
        UnixGroupInfo group = UnixAccountInfo.getGroupInfo(groupName);
        checks.that(
            group != null && group.name == groupName, "UnixGroupInfo holds the caller's String");
    }

    private void cryptReproducesStoredHashes() {
        for (Fixtures.CryptCase c : Fixtures.CRYPTS) {
            checks.equal("crypt, " + c.label(), c.expected(),
                text(UnixAccountInfo.crypt(c.key(), c.salt())));
        }
    }

    /** The n-th user or group of the tables, looked up and checked. */
    private void lookup(int n) {
        int i = n % (Fixtures.USERS.size() + Fixtures.GROUPS.size());
        if (i < Fixtures.USERS.size()) {
            Fixtures.UserCase user = Fixtures.USERS.get(i);
            UnixUserInfo seen = UnixAccountInfo.getUserInfo(user.name());
            checks.equal(
                "parallel user \"" + user.name() + "\"", user.expected(shadowReadable), seen(seen));
            return;
        }
        Fixtures.GroupCase group = Fixtures.GROUPS.get(i - Fixtures.USERS.size());
        UnixGroupInfo seen = UnixAccountInfo.getGroupInfo(group.name());
        checks.equal("parallel group \"" + group.name() + "\"", expected(group), seen(seen));
    }

    /** The n-th crypt case of the table, computed and checked. */
    private void crypt(int n) {
        Fixtures.CryptCase c = Fixtures.CRYPTS.get(n % Fixtures.CRYPTS.size());
        byte[] hash = UnixAccountInfo.crypt(c.key(), c.salt());
        checks.equal("parallel crypt, " + c.label(), c.expected(), text(hash));
    }

    /** Eight threads make calls at once, each thread starting at another case of the table. */
    private void inParallel(int callsPerThread, IntConsumer call) throws Exception {
        final int threads = 8;
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        List<Future<?>> done = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            final int first = t * 5;
            done.add(pool.submit(() -> {
                for (int n = 0; n < callsPerThread; ++n) {
                    call.accept(first + n);
                }
            }));
        }
        // A caller stuck in the library fails the check here instead of hanging the run.
        pool.shutdown();
        checks.that(pool.awaitTermination(60, TimeUnit.SECONDS), "parallel callers finished");
        for (Future<?> f : done) {
            if (f.isDone()) {
                f.get(); // passes on what a caller threw
            }
        }
        pool.shutdownNow();
    }

    private void parallelCallsAllGetTheirOwnResults() throws Exception {
        inParallel(300, this::lookup);
        inParallel(50, this::crypt);
    }

    private String childOutput(String script, String... jars) throws Exception {
        StringBuilder classPath = new StringBuilder();
        for (String jar : jars) {
            classPath.append(classPath.length() == 0 ? "" : File.pathSeparator)
                .append(new File(jarDir, jar).getPath());
        }
        String java = ProcessHandle.current().info().command().orElse("java");
        ProcessBuilder builder = new ProcessBuilder(java, "-XX:-UsePerfData",
            "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
            classPath.toString(), TraceScript.class.getName(), script,
            String.valueOf(shadowReadable));
        builder.redirectError(ProcessBuilder.Redirect.INHERIT);
        Process child = builder.start();
        child.getOutputStream().close();
        String out = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        checks.that(child.waitFor(120, TimeUnit.SECONDS) && child.exitValue() == 0,
            "trace script " + script + " ended cleanly");
        return out;
    }

    private void tracesAreExactFlushedAndHoldNoHash() throws Exception {
        final String harness = "acctlookup-harness.jar";
        final String account = "acctlookup-account.jar";
        String[][] runs = {
            {TraceScript.LOOKUPS, harness, account, "acctlookup-info.jar"},
            {TraceScript.MISSING_CLASSES, harness, account},
            {TraceScript.MISSING_CONSTRUCTORS, harness, account, "acctlookup-variant.jar"},
        };
        for (String[] run : runs) {
            String script = run[0];
            String[] jars = Arrays.copyOfRange(run, 1, run.length);
            String out = childOutput(script, jars);
            checks.equal("trace script " + script,
                TraceScript.expectedOutput(TraceScript.steps(script, shadowReadable)), out);
            for (String secret : Fixtures.secrets()) {
                checks.that(!out.contains(secret), "trace script " + script + " shows a hash");
            }
        }
    }
}
