// Scripted calls with the trace each must write: a child JVM runs a script and prints a marker
// before and after every call; the test compares the child's whole standard output with the
// script's expectation, so a trace line written late (unflushed) or wrongly shows at once.
package tallyx.acctlookup;

import com.orvex.hub.collector.web.auth.UnixAccountInfo;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Supplier;

final class TraceScript {
    private TraceScript() {}

    record Step(String label, Supplier<Object> call, String trace, String outcome) {}

    static final String USER = "Java_UnixAccountInfo_getUserInfo: ";
    static final String GROUP = "Java_UnixAccountInfo_getGroupInfo: ";
    static final String CRYPT = "Java_UnixAccountInfo_crypt: ";
    static final String USER_CLASS = "com/orvex/hub/collector/web/auth/UnixUserInfo";
    static final String GROUP_CLASS = "com/orvex/hub/collector/web/auth/UnixGroupInfo";

    /** The account classes are all present. */
    static final String LOOKUPS = "lookups";
    /** UnixUserInfo and UnixGroupInfo are missing from the class path. */
    static final String MISSING_CLASSES = "missing-classes";
    /** UnixUserInfo and UnixGroupInfo lack the constructors the library calls. */
    static final String MISSING_CONSTRUCTORS = "missing-constructors";

    static List<Step> steps(String script, boolean shadowReadable) {
        List<Step> steps = new ArrayList<>();
        steps.add(debugging(true));
        if (script.equals(LOOKUPS)) {
            lookups(steps, shadowReadable);
        } else if (script.equals(MISSING_CLASSES)) {
            steps.add(user("alice", "threw java.lang.NoClassDefFoundError",
                traced(USER, "error, class not found: " + USER_CLASS + "\n")));
            steps.add(group("staff", "threw java.lang.NoClassDefFoundError",
                traced(GROUP, "error, class not found: " + GROUP_CLASS + "\n")));
            steps.add(crypt("hunter2", Fixtures.ERIN_MD5_HASH, "object", ""));
        } else if (script.equals(MISSING_CONSTRUCTORS)) {
            steps.add(user("alice", "threw java.lang.NoSuchMethodError",
                traced(USER, "error, constructor not found for " + USER_CLASS + "\n")));
            steps.add(group("staff", "threw java.lang.NoSuchMethodError",
                traced(GROUP, "error, constructor not found: " + GROUP_CLASS + "\n")));
        } else {
            throw new IllegalArgumentException("no trace script " + script);
        }
        return steps;
    }

    /** Each line behind the function's prefix, as the library writes it. */
    private static String traced(String prefix, String... lines) {
        StringBuilder out = new StringBuilder();
        for (String line : lines) {
            out.append(prefix).append(line);
        }
        return out.toString();
    }

    private static void lookups(List<Step> steps, boolean shadowReadable) {
        String shadowed = shadowReadable ? "object" : "null";
        String denied = "shadow entry not found or access denied\n";
        steps.add(user("alice", shadowed,
            traced(USER, "looking up userName=alice\n", "pw_name=alice, pw_gid=1001\n",
                "shadow password indicated, attempting lookup\n",
                shadowReadable ? "sp_namp=alice\n" : denied, "returning\n")));
        steps.add(user("carol", shadowed,
            traced(USER, "looking up userName=carol\n", "pw_name=carol, pw_gid=100\n",
                "shadow password indicated, attempting lookup\n",
                shadowReadable ? "sp_namp=carol\n" : denied, "returning\n")));
        steps.add(user("erin", "object",
            traced(
                USER, "looking up userName=erin\n", "pw_name=erin, pw_gid=100\n", "returning\n")));
        steps.add(user("bob", "object",
            traced(
                USER, "looking up userName=bob\n", "pw_name=bob, pw_gid=1002\n", "returning\n")));
        steps.add(user("frank", "null",
            traced(USER, "looking up userName=frank\n", "pw_name=frank, pw_gid=100\n",
                "shadow password indicated, attempting lookup\n", denied, "returning\n")));
        steps.add(user("nosuchuser", "null",
            traced(USER, "looking up userName=nosuchuser\n", "passwd entry not found\n",
                "returning\n")));
        steps.add(group("staff", "object",
            traced(GROUP, "looking up groupName=staff\n", "num users in group: 3\n",
                "group member[0]=alice\n", "group member[1]=bob\n", "group member[2]=carol\n",
                "returning\n")));
        steps.add(group("empty", "object",
            traced(
                GROUP, "looking up groupName=empty\n", "num users in group: 0\n", "returning\n")));
        // The "not found" line has no newline of its own.
        steps.add(group("nosuchgroup", "null",
            traced(GROUP, "looking up groupName=nosuchgroup\n", "group entry not found",
                "returning\n")));
        steps.add(crypt("alice-secret", Fixtures.ALICE_HASH, "object", ""));
        steps.add(crypt("alice-secreT", Fixtures.ALICE_HASH, "object", ""));
        steps.add(crypt("hunter2", "!!", "null", traced(CRYPT, "crypt error: 22\n")));
        steps.add(debugging(false));
        steps.add(user("alice", shadowed, ""));
        steps.add(user("nosuchuser", "null", ""));
        steps.add(group("staff", "object", ""));
        steps.add(group("nosuchgroup", "null", ""));
        steps.add(crypt("hunter2", "!!", "null", ""));
    }

    private static Step debugging(boolean on) {
        return new Step("debugging " + (on ? "on" : "off"), () -> {
            UnixAccountInfo.setDebugging(on);
            return null;
        }, "", "null");
    }

    private static Step user(String name, String outcome, String trace) {
        return new Step("user " + name, () -> UnixAccountInfo.getUserInfo(name), trace, outcome);
    }

    private static Step group(String name, String outcome, String trace) {
        return new Step("group " + name, () -> UnixAccountInfo.getGroupInfo(name), trace, outcome);
    }

    private static Step crypt(String key, String salt, String outcome, String trace) {
        return new Step("crypt",
            () -> UnixAccountInfo.crypt(Fixtures.bytes(key), Fixtures.bytes(salt)), trace, outcome);
    }

    /** What the child's standard output must be, byte for byte. */
    static String expectedOutput(List<Step> steps) {
        StringBuilder out = new StringBuilder();
        for (Step step : steps) {
            out.append("-- ").append(step.label()).append('\n');
            out.append(step.trace());
            out.append("-- ").append(step.outcome()).append('\n');
        }
        return out.toString();
    }

    /** Child JVM: runs one script; only the markers and the library's traces go to stdout. */
    public static void main(String[] args) {
        for (Step step : steps(args[0], Boolean.parseBoolean(args[1]))) {
            System.out.println("-- " + step.label());
            String outcome;
            try {
                outcome = step.call().get() == null ? "null" : "object";
            } catch (Throwable thrown) {
                outcome = "threw " + thrown.getClass().getName();
            }
            System.out.println("-- " + outcome);
        }
    }
}
