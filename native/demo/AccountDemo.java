// Looks a user and a group up through libacctlookup.so and checks a password the way the web
// console does, without ever printing a password hash.
//   AccountDemo USER GROUP
import com.orvex.hub.collector.web.auth.UnixAccountInfo;
import com.orvex.hub.collector.web.auth.UnixGroupInfo;
import com.orvex.hub.collector.web.auth.UnixUserInfo;
import java.nio.charset.StandardCharsets;
import java.security.SecureRandom;
import java.util.Arrays;

public final class AccountDemo {
    private AccountDemo() {}

    /** What kind of hash a password field holds, told from its first characters only. */
    private static String kind(byte[] hash) {
        String text = new String(hash, StandardCharsets.ISO_8859_1);
        if (text.isEmpty()) {
            return "empty: no password";
        }
        if (text.startsWith("!") || text.startsWith("*")) {
            return "locked or no password";
        }
        String[][] methods = {{"$y$", "yescrypt"}, {"$6$", "sha512-crypt"}, {"$5$", "sha256-crypt"},
            {"$1$", "md5-crypt"}, {"$2", "bcrypt"}};
        for (String[] method : methods) {
            if (text.startsWith(method[0])) {
                return method[1];
            }
        }
        return "other";
    }

    private static byte[] bytes(String text) { return text.getBytes(StandardCharsets.UTF_8); }

    public static void main(String[] args) {
        UnixAccountInfo.setDebugging(true);
        UnixUserInfo user = UnixAccountInfo.getUserInfo(args[0]);
        UnixGroupInfo group = UnixAccountInfo.getGroupInfo(args[1]);
        UnixAccountInfo.setDebugging(false);
        System.out.println();
        if (user == null) {
            System.out.printf(
                "user %s: no answer (no such user, or its shadow entry is not readable"
                    + " by this process)%n",
                args[0]);
        } else {
            System.out.printf(
                "user %s: primary group id %d, password field of length %d (%s, not shown)%n",
                user.name, user.gid, user.passwordHash.length, kind(user.passwordHash));
        }
        if (group == null) {
            System.out.printf("group %s: no such group%n", args[1]);
        } else {
            System.out.printf("group %s: group id %d, listed members %s%n", group.name, group.gid,
                Arrays.toString(group.members));
        }

        // A fresh sha512-crypt hash of a demo password, then the check a login makes against it.
        String alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        SecureRandom random = new SecureRandom();
        StringBuilder salt = new StringBuilder("$6$");
        for (int i = 0; i < 16; ++i) {
            salt.append(alphabet.charAt(random.nextInt(alphabet.length())));
        }
        byte[] stored = UnixAccountInfo.crypt(bytes("demo password"), bytes(salt.toString()));
        boolean right =
            Arrays.equals(stored, UnixAccountInfo.crypt(bytes("demo password"), stored));
        boolean wrong =
            Arrays.equals(stored, UnixAccountInfo.crypt(bytes("demo passwort"), stored));
        System.out.printf("crypt: made a %s hash of a demo password (not shown); the right password"
                + " matches it: %b, a wrong one: %b%n",
            kind(stored), right, wrong);
    }
}
