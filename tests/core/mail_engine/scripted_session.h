#pragma once

// Pieces of the conversations an ImapSession has with the scripted server: the greeting
// and login, an account on the server's port, a full-header FETCH response.

#include <QtTest>

#include "core/models/models.h"
#include "scripted_server.h"

namespace quorvel::test {

inline const QString kGreeting = u"S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready"_s;
inline const QString kLogin = u"C: A1 LOGIN \"u\" \"pw\""_s;

// Greeting and login; the capabilities the server names after the login.
inline QStringList hello(const QString& caps = u"IMAP4rev1 LITERAL+"_s) {
    return {kGreeting, kLogin, u"S: A1 OK [CAPABILITY "_s + caps + u"] Logged in"_s};
}

inline AccountConfig account(quint16 port) {
    AccountConfig c;
    c.id = u"acc"_s;
    c.email = u"u@example.test"_s;
    c.login = u"u"_s;
    c.imapHost = u"127.0.0.1"_s;
    c.imapPort = port;
    c.imapSecurity = Security::none;
    return c;
}

// The full-header item list, as a header fetch sends it.
inline const QString kHeaderItems =
    u"(UID FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS "
    "(LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)])"_s;

// One FETCH response line with full headers for `uid`, followed by its header literal.
inline QStringList fullFetch(int seq, qint64 uid, const QString& flags) {
    return {
        u"S: * %1 FETCH (UID %2 FLAGS (%3) RFC822.SIZE 10 ENVELOPE "
        "(\"Mon, 7 Feb 2022 21:52:25 +0300\" \"Hi\" ((\"Ann\" NIL \"ann\" \"example.ru\")) "
        "NIL NIL NIL NIL NIL NIL \"<m%2@x>\") BODYSTRUCTURE (\"text\" \"plain\" "
        "(\"charset\" \"utf-8\") NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL) "
        "BODY[HEADER.FIELDS (LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)] {2}"_s.arg(seq)
            .arg(uid)
            .arg(flags),
        u"S: "_s, u"S: )"_s};
}

}  // namespace quorvel::test

#define VERIFY_SCRIPT(server)                                                                 \
    do {                                                                                      \
        QVERIFY2((server).failures().isEmpty(), qPrintable((server).failures().join(u'\n'))); \
        QVERIFY2((server).finished(), qPrintable((server).position()));                       \
    } while (false)
