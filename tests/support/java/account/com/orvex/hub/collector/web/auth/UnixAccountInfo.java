// Stand-in for the collector's class whose native methods libacctlookup.so implements.
package com.orvex.hub.collector.web.auth;

public final class UnixAccountInfo {
    static { System.loadLibrary("acctlookup"); }

    private UnixAccountInfo() {}

    public static native void setDebugging(boolean on);

    public static native UnixUserInfo getUserInfo(String userName);

    public static native UnixGroupInfo getGroupInfo(String groupName);

    public static native byte[] crypt(byte[] key, byte[] salt);
}
