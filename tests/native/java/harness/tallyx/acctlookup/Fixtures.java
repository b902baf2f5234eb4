// What the fixture passwd, shadow and group files hold, and what the library must make of them.
package tallyx.acctlookup;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

final class Fixtures {
    private Fixtures() {}

    // sha512-crypt of "alice-secret", made with another tool than the system's crypt.
    static final String ALICE_HASH =
        "$6$Kx7Qp2vL9s$juiq9IMJzo4m8N6HtgOXgH/et8pDzIhUACOHaB/qAUX.Ds7Vt6JUn1oOot1iUQ75UL8WesgETGbLbl0upOn9Q/";
    static final String ALICE_WRONG_PASSWORD_HASH =
        "$6$Kx7Qp2vL9s$zFyz/uPJ4QOiFkUv6ORF7YRD6GCJTzd4x1q29VHzg17RSLAaidzh5ScpJ4gIVW1Kj7vGSfJ9CfFk.k6EHlEpX.";
    static final String CAROL_LOCKED_HASH =
        "!$6$Cr0wnJ3w$EutqpeepxogamCWcqprj8D7JCmrJ/MbxebFVxVYNGA2re/gfw0kp7n3doSG5.otslQd2uMSLzOSCfArVugDGY0";
    // Bob's shadow entry is never used: his passwd field is empty, not "x".
    static final String BOB_UNUSED_SHADOW_HASH =
        "$5$saltsalt$OIdfjX.u4Y3SJ4I2bX8w5BMf1VAUhHABNUirScDzZi3";
    static final String ERIN_MD5_HASH = "$1$md5salt$5fdLHgsZHL5s7Vqi/r.8c/";
    // Longer than the first buffer a lookup tries, so the shadow lookup has to grow it.
    static final String GINA_LONG_MARKER = "!"
        + "gina".repeat(1000);

    /** A user; hash null means no UnixUserInfo at all; fromShadow needs a readable shadow file. */
    record UserCase(String name, int gid, String hash, boolean fromShadow) {
        UserExpectation expected(boolean shadowReadable) {
            if (hash == null || (fromShadow && !shadowReadable)) {
                return null;
            }
            return new UserExpectation(name, gid, hash);
        }
    }

    record UserExpectation(String name, int gid, String hash) {}

    static final List<UserCase> USERS = List.of(new UserCase("alice", 1001, ALICE_HASH, true),
        new UserCase("bob", 1002, "", false), new UserCase("carol", 100, CAROL_LOCKED_HASH, true),
        new UserCase("dave", 100, "*", false), new UserCase("erin", 100, ERIN_MD5_HASH, false),
        new UserCase("frank", 100, null, true), new UserCase("gina", 2000, GINA_LONG_MARKER, true),
        new UserCase("nosuchuser", 0, null, false), new UserCase("", 0, null, false));

    /** A group; members null means no UnixGroupInfo. */
    record GroupCase(String name, int gid, List<String> members) {}

    // "huge" needs more room than the second buffer a lookup tries, so the lookup grows it twice.
    static final List<GroupCase> GROUPS = List.of(
        new GroupCase("staff", 1001, List.of("alice", "bob", "carol")),
        new GroupCase("empty", 1002, List.of()), new GroupCase("users", 100, List.of()),
        new GroupCase("big", 2000, numbered("m", 1500)),
        new GroupCase("huge", 2001, numbered("h", 4000)), new GroupCase("nosuchgroup", 0, null));

    /** count member names: the prefix and four digits, counting from zero. */
    static List<String> numbered(String prefix, int count) {
        List<String> members = new ArrayList<>();
        for (int i = 0; i < count; ++i) {
            members.add(String.format("%s%04d", prefix, i));
        }
        return members;
    }

    /** A crypt call; expected null means no result. */
    record CryptCase(String label, byte[] key, byte[] salt, String expected) {}

    static byte[] bytes(String text) { return text.getBytes(StandardCharsets.ISO_8859_1); }

    static final List<CryptCase> CRYPTS =
        List.of(new CryptCase("salt is the whole stored hash", bytes("alice-secret"),
                    bytes(ALICE_HASH), ALICE_HASH),
            new CryptCase("salt is the hash's setting only", bytes("alice-secret"),
                bytes("$6$Kx7Qp2vL9s"), ALICE_HASH),
            new CryptCase("key ends at its first zero byte", bytes("alice-secret\0ignored"),
                bytes(ALICE_HASH), ALICE_HASH),
            new CryptCase("wrong password", bytes("alice-secreT"), bytes(ALICE_HASH),
                ALICE_WRONG_PASSWORD_HASH),
            new CryptCase(
                "sha256-crypt", bytes("hunter2"), bytes("$5$saltsalt$"), BOB_UNUSED_SHADOW_HASH),
            new CryptCase("md5-crypt", bytes("hunter2"), bytes(ERIN_MD5_HASH), ERIN_MD5_HASH),
            new CryptCase("salt that names no method", bytes("hunter2"), bytes("!!"), null),
            new CryptCase("empty salt", bytes("hunter2"), bytes(""), null),
            new CryptCase("no key", null, bytes(ALICE_HASH), null),
            new CryptCase("no salt", bytes("hunter2"), null, null));

    /** Every text that must never appear in a trace. */
    static List<String> secrets() {
        return List.of(ALICE_HASH, ALICE_WRONG_PASSWORD_HASH, CAROL_LOCKED_HASH,
            BOB_UNUSED_SHADOW_HASH, ERIN_MD5_HASH, GINA_LONG_MARKER,
            // the parts after the settings, should a trace cut a hash short
            "juiq9IMJzo4m8N6H", "zFyz/uPJ4QOiFkUv", "EutqpeepxogamCWc", "5fdLHgsZHL5s7Vq",
            "ginagina");
    }
}
