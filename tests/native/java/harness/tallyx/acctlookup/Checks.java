// A tally of checks that names each failure and closes with the usual summary line.
package tallyx.acctlookup;

import java.util.Arrays;
import java.util.Objects;

final class Checks {
    private int passed;
    private int failed;

    synchronized void that(boolean ok, String what) {
        if (ok) {
            ++passed;
        } else {
            ++failed;
            System.out.println("FAILED: " + what);
        }
    }

    void equal(String what, Object expected, Object actual) {
        boolean ok = Objects.deepEquals(expected, actual);
        that(ok, ok ? what : what + ": expected " + show(expected) + ", got " + show(actual));
    }

    private static String show(Object value) {
        if (value instanceof byte[] bytes) {
            return "bytes \"" + new String(bytes, java.nio.charset.StandardCharsets.ISO_8859_1)
                + "\"";
        }
        if (value instanceof Object[] array) {
            return Arrays.deepToString(array);
        }
        return value instanceof String ? "\"" + value + "\"" : String.valueOf(value);
    }

    synchronized int finish() {
        System.out.println(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
