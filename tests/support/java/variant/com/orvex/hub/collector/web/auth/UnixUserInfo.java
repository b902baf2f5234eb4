// A user record without the constructor the library looks for.
package com.orvex.hub.collector.web.auth;

public final class UnixUserInfo {
    public UnixUserInfo(String name, int gid) {}
}
