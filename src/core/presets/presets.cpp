/*
 * Maps a mail address or a preset id to ready-made IMAP and SMTP settings. One builder fills a
 * list of rows, a function-local static holds that list from the first request until the program
 * ends, and both lookups walk it from the front and hand back a copy of the first matching row.
 * The address lookup compares the whole domain, so a subdomain or an unlisted domain finds nothing
 * and the caller gets an empty optional. The rows are constant data: nothing here touches the
 * network or keeps other state.
 */
#include "core/presets/presets.h"

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

// Hosts, ports and app-password pages as each provider publishes them in its help for
// mail programs; the domains are the provider's consumer, regional and legacy ones.
QList<ProviderPreset> makePresets() {
    // Each row is filled by position, in the member order of ProviderPreset: id, name, domains,
    // IMAP host, port and security, the same three for SMTP, hint, app-password page,
    // loginIsLocalPart. A member inserted before the last of these shifts the values after it, and
    // where the types still fit the compiler may say nothing. oauthProvider follows them and is
    // left out of the braces, so it starts empty.
    QList<ProviderPreset> rows;

    rows.append({u"gmail"_s,
                 u"Gmail"_s,
                 {u"gmail.com"_s, u"googlemail.com"_s},
                 u"imap.gmail.com"_s,
                 993,
                 Security::ssl,
                 u"smtp.gmail.com"_s,
                 465,
                 Security::ssl,
                 u"Нужен «пароль приложения» Google (16 букв). Включите двухэтапную проверку и "
                 u"создайте пароль приложения."_s,
                 u"https://myaccount.google.com/apppasswords"_s,
                 false});
    // last() is the row just appended, so this assignment has to stay directly behind its append;
    // with another append in between, the sign-in id would land on the wrong provider.
    rows.last().oauthProvider = u"google"_s;

    rows.append({u"yandex"_s,
                 u"Яндекс Почта"_s,
                 {u"yandex.ru"_s, u"ya.ru"_s, u"yandex.com"_s, u"yandex.by"_s, u"yandex.kz"_s,
                  u"yandex.ua"_s, u"narod.ru"_s},
                 u"imap.yandex.ru"_s,
                 993,
                 Security::ssl,
                 u"smtp.yandex.ru"_s,
                 465,
                 Security::ssl,
                 u"Нужен пароль приложения Яндекса (раздел «Почта»). В настройках Яндекс Почты "
                 u"включите доступ по протоколу IMAP."_s,
                 u"https://id.yandex.ru/security/app-passwords"_s,
                 false});
    rows.last().oauthProvider = u"yandex"_s;

    rows.append(
        {u"mailru"_s,
         u"Mail.ru"_s,
         {u"mail.ru"_s, u"inbox.ru"_s, u"list.ru"_s, u"bk.ru"_s, u"internet.ru"_s, u"mail.ua"_s},
         u"imap.mail.ru"_s,
         993,
         Security::ssl,
         u"smtp.mail.ru"_s,
         465,
         Security::ssl,
         u"Нужен «пароль для внешнего приложения» Mail.ru (Настройки → Безопасность)."_s,
         u"https://account.mail.ru/user/2-step-auth/passwords/"_s,
         false});
    rows.last().oauthProvider = u"mailru"_s;

    rows.append({u"rambler"_s,
                 u"Рамблер"_s,
                 {u"rambler.ru"_s, u"lenta.ru"_s, u"autorambler.ru"_s, u"myrambler.ru"_s,
                  u"ro.ru"_s, u"rambler.ua"_s},
                 u"imap.rambler.ru"_s,
                 993,
                 Security::ssl,
                 u"smtp.rambler.ru"_s,
                 465,
                 Security::ssl,
                 u"В настройках Рамблер Почты включите доступ «Почтовые программы»."_s,
                 std::nullopt,
                 false});

    rows.append({u"icloud"_s,
                 u"iCloud"_s,
                 {u"icloud.com"_s, u"me.com"_s, u"mac.com"_s},
                 u"imap.mail.me.com"_s,
                 993,
                 Security::ssl,
                 u"smtp.mail.me.com"_s,
                 587,
                 Security::starttls,
                 u"Нужен пароль для приложений Apple ID."_s,
                 u"https://appleid.apple.com/account/manage"_s,
                 true});

    // The lookup knows no wildcards, so regional domains are spelled out one by one: yahoo.fr
    // matches because it is listed, and a further one needs its own lower-case entry.
    rows.append({u"yahoo"_s,
                 u"Yahoo"_s,
                 {u"yahoo.com"_s,    u"ymail.com"_s,    u"rocketmail.com"_s, u"yahoo.co.uk"_s,
                  u"yahoo.fr"_s,     u"yahoo.de"_s,     u"yahoo.it"_s,       u"yahoo.es"_s,
                  u"yahoo.ca"_s,     u"yahoo.com.au"_s, u"yahoo.co.nz"_s,    u"yahoo.co.in"_s,
                  u"yahoo.in"_s,     u"yahoo.com.br"_s, u"yahoo.com.ar"_s,   u"yahoo.com.mx"_s,
                  u"yahoo.ie"_s,     u"yahoo.gr"_s,     u"yahoo.se"_s,       u"yahoo.dk"_s,
                  u"yahoo.no"_s,     u"yahoo.pl"_s,     u"yahoo.ro"_s,       u"yahoo.at"_s,
                  u"yahoo.be"_s,     u"yahoo.ch"_s,     u"yahoo.nl"_s,       u"yahoo.pt"_s,
                  u"yahoo.com.sg"_s, u"yahoo.com.hk"_s, u"yahoo.com.tw"_s,   u"yahoo.co.id"_s,
                  u"yahoo.com.ph"_s, u"yahoo.com.my"_s, u"yahoo.com.vn"_s,   u"yahoo.co.th"_s,
                  u"yahoo.co.za"_s,  u"yahoo.com.tr"_s, u"yahoo.cl"_s,       u"yahoo.com.co"_s,
                  u"yahoo.com.pe"_s, u"yahoo.com.ve"_s},
                 u"imap.mail.yahoo.com"_s,
                 993,
                 Security::ssl,
                 u"smtp.mail.yahoo.com"_s,
                 465,
                 Security::ssl,
                 u"Нужен пароль приложения Yahoo."_s,
                 std::nullopt,
                 false});

    // The hint sends the user to the browser sign-in and there is no app-password page, so this
    // row depends on the oauthProvider assigned right after it.
    rows.append(
        {u"outlook"_s,
         u"Outlook / Hotmail"_s,
         {u"outlook.com"_s, u"hotmail.com"_s, u"live.com"_s, u"msn.com"_s, u"passport.com"_s,
          u"windowslive.com"_s,
          // regional Outlook domains
          u"outlook.at"_s, u"outlook.be"_s, u"outlook.cl"_s, u"outlook.co.id"_s, u"outlook.co.il"_s,
          u"outlook.co.nz"_s, u"outlook.co.th"_s, u"outlook.com.ar"_s, u"outlook.com.au"_s,
          u"outlook.com.br"_s, u"outlook.com.gr"_s, u"outlook.com.pe"_s, u"outlook.com.tr"_s,
          u"outlook.com.vn"_s, u"outlook.cz"_s, u"outlook.de"_s, u"outlook.dk"_s, u"outlook.es"_s,
          u"outlook.fr"_s, u"outlook.hu"_s, u"outlook.ie"_s, u"outlook.in"_s, u"outlook.it"_s,
          u"outlook.jp"_s, u"outlook.kr"_s, u"outlook.lv"_s, u"outlook.my"_s, u"outlook.ph"_s,
          u"outlook.pt"_s, u"outlook.sa"_s, u"outlook.sg"_s, u"outlook.sk"_s,
          // regional Hotmail domains
          u"hotmail.at"_s, u"hotmail.be"_s, u"hotmail.ca"_s, u"hotmail.ch"_s, u"hotmail.co.jp"_s,
          u"hotmail.co.nz"_s, u"hotmail.co.th"_s, u"hotmail.co.uk"_s, u"hotmail.co.za"_s,
          u"hotmail.com.ar"_s, u"hotmail.com.au"_s, u"hotmail.com.br"_s, u"hotmail.com.tr"_s,
          u"hotmail.com.tw"_s, u"hotmail.cz"_s, u"hotmail.de"_s, u"hotmail.dk"_s, u"hotmail.es"_s,
          u"hotmail.fi"_s, u"hotmail.fr"_s, u"hotmail.gr"_s, u"hotmail.hu"_s, u"hotmail.it"_s,
          u"hotmail.my"_s, u"hotmail.nl"_s, u"hotmail.no"_s, u"hotmail.ph"_s, u"hotmail.rs"_s,
          u"hotmail.se"_s, u"hotmail.sg"_s,
          // regional Live domains
          u"live.at"_s, u"live.be"_s, u"live.ca"_s, u"live.ch"_s, u"live.cl"_s, u"live.cn"_s,
          u"live.co.uk"_s, u"live.co.za"_s, u"live.com.ar"_s, u"live.com.au"_s, u"live.com.mx"_s,
          u"live.com.my"_s, u"live.com.pt"_s, u"live.com.sg"_s, u"live.de"_s, u"live.dk"_s,
          u"live.fr"_s, u"live.hk"_s, u"live.ie"_s, u"live.in"_s, u"live.it"_s, u"live.jp"_s,
          u"live.nl"_s, u"live.no"_s, u"live.ru"_s, u"live.se"_s},
         u"outlook.office365.com"_s,
         993,
         Security::ssl,
         u"smtp-mail.outlook.com"_s,
         587,
         Security::starttls,
         u"Microsoft отключила вход по паролю для IMAP: войдите через Microsoft в браузере."_s,
         std::nullopt,
         false});
    rows.last().oauthProvider = u"microsoft"_s;

    rows.append({u"zoho"_s,
                 u"Zoho Mail"_s,
                 {u"zoho.com"_s, u"zohomail.com"_s},
                 u"imap.zoho.com"_s,
                 993,
                 Security::ssl,
                 u"smtp.zoho.com"_s,
                 465,
                 Security::ssl,
                 QString(),
                 std::nullopt,
                 false});
    return rows;
}

}  // namespace

const QList<ProviderPreset>& providerPresets() {
    // Built on the first call; C++ guarantees that concurrent first callers wait for one single
    // initialisation. The returned reference stays valid for the rest of the program.
    static const QList<ProviderPreset> rows = makePresets();
    return rows;
}

std::optional<ProviderPreset> presetById(const QString& id) {
    for (const ProviderPreset& p : providerPresets()) {
        // The comparison is case-sensitive. An id without a row, such as the "custom" of
        // discovered settings, ends in nullopt.
        if (p.id == id) {
            return p;
        }
    }
    return std::nullopt;
}

std::optional<ProviderPreset> presetForEmail(const QString& email) {
    // The last "@" counts because a quoted local part may contain one itself, while a domain
    // cannot.
    const qsizetype at = email.lastIndexOf(u'@');
    if (at < 0) {
        return std::nullopt;
    }
    const QString domain = email.mid(at + 1).toLower().trimmed();
    for (const ProviderPreset& p : providerPresets()) {
        if (p.domains.contains(domain)) {
            return p;
        }
    }
    return std::nullopt;
}

}  // namespace quorvel
