#!/usr/bin/env python3
"""Fill a user's mailbox with a realistic demo: people who write to you and threads
with them, newsletters with List-Unsubscribe, receipts and orders, HTML mail with remote
images and tracking pixels, attachments, and a Sent folder with your replies.

  demo_seed.py --home DIR --me "Алиса Петрова <alice@example.test>" [--count 300] [--seed 7]
  demo_seed.py --imap HOST:PORT --login USER --password PASS --me ... [--count 300]

With --home, writes straight into DIR/Maildir (Dovecot picks the files up on its next
sync); with --imap, APPENDs the same mail as the user to any IMAP server.
Deterministic for a given --seed; dates end shortly before now, so the newest mail
is from today.
"""
import argparse, base64, email.utils, imaplib, os, random, socket, sys, time
from email.message import EmailMessage
from email.headerregistry import Address
from email import policy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seed import mutf7  # noqa: E402  (folder names as Dovecot stores them)

PEOPLE = [('Мария Иванова', 'maria.ivanova@example.ru'), ('Алексей Кузнецов', 'alexey@example.ru'),
          ('John Smith', 'john.smith@example.com'), ('Екатерина Орлова', 'katya.orlova@example.ru'),
          ('Дмитрий Соколов', 'd.sokolov@example.org'), ('Sarah Miller', 'sarah@example.co.uk'),
          ('Ольга Смирнова', 'olga@example.ru'), ('Игорь Волков', 'igor.volkov@example.net')]
STRANGERS = [('Анна из HR', 'anna.hr@recruit.example'), ('', 'partnership@bizdev.example'),
             ('Conference Team', 'team@devconf.example'), ('Сергей', 'sergey1987@mailbox.example')]
TOPICS = [('Отчёт за квартал', 'Посмотри, пожалуйста, отчёт до пятницы. Особенно раздел про расходы.'),
          ('Встреча в четверг', 'Давай перенесём встречу на 15:00, у меня накладка утром.'),
          ('Project timeline', 'Could you review the updated timeline? The beta slipped by a week.'),
          ('Фотографии с поездки', 'Загрузила фотографии, ссылка внутри. Получилось отлично!'),
          ('Договор аренды', 'Прикладываю договор. Нужна подпись на последней странице.'),
          ('Quick question', 'Do you have a minute tomorrow to talk about the migration plan?'),
          ('День рождения Кати', 'Скидываемся на подарок — предлагаю книгу и цветы.'),
          ('Код-ревью', 'Оставил комментарии в мерж-реквесте, в целом всё хорошо.')]
NEWSLETTERS = [('Дайджест «Технологии»', 'news@techdigest.example', 'Главное за неделю: {n}'),
               ('Weekly Dev News', 'newsletter@devnews.example', 'Issue #{n}: Rust, Qt and more'),
               ('Книжный клуб', 'hello@bookclub.example', 'Новинки месяца и скидки до 30%'),
               ('Travel Deals', 'promo@travel.example', 'Weekend getaways from 99 €')]
RECEIPTS = [('ОФД', 'noreply@ofd-check.example', 'Кассовый чек №{n} от магазина «Продукты»'),
            ('Интернет-магазин', 'orders@shop.example', 'Заказ №{n} оформлен и оплачен'),
            ('CloudHost', 'billing@cloudhost.example', 'Your receipt #{n}'),
            ('Ж/д билеты', 'booking@rail.example', 'Электронный билет: Москва — Казань, заказ {n}')]
PNG = base64.b64decode('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==')


def addr(name, mail):
    user, domain = mail.split('@')
    return Address(display_name=name, username=user, domain=domain)


def newsletter_html(rng, title, n):
    items = ''.join('<tr><td style="padding:12px"><img src="https://cdn.newsletter.example/img/%d.jpg" '
                    'width="560" height="280" alt="Иллюстрация %d"><h2>%s — часть %d</h2>'
                    '<p>Короткий анонс материала, ссылка ниже.</p>'
                    '<a href="https://newsletter.example/article/%d">Читать</a></td></tr>'
                    % (n * 10 + k, k, title, k, n * 10 + k) for k in range(1, 4))
    return ('<html><head><style>body{font-family:Arial}</style></head><body>'
            '<table width="600" style="background:url(https://cdn.newsletter.example/bg.png)">%s</table>'
            '<img src="https://track.newsletter.example/open/%d.gif" width="1" height="1">'
            '<img src="https://pixel.mailer.example/p?id=%d" style="display:none">'
            '<p><a href="https://newsletter.example/unsubscribe?u=%d">Отписаться</a></p></body></html>'
            % (items, n, n, n))


def receipt_html(title, n, amount):
    return ('<html><body><h1>%s</h1><table border="1" cellpadding="6">'
            '<tr><td>Товар</td><td>Сумма</td></tr><tr><td>Позиция %d</td><td>%d,00 ₽</td></tr>'
            '</table><p>Итого: <b>%d,00 ₽</b></p>'
            '<img src="https://mail.shop.example/beacon/%d.png" width="0" height="0"></body></html>'
            % (title, n, amount, amount, n))


def build(rng, i, me, when, mids):
    kind = rng.random()
    m = EmailMessage(policy=policy.SMTP)
    m['Date'] = email.utils.format_datetime(when)
    m['Message-ID'] = '<demo-%d@example.test>' % i
    m['To'] = me
    folder, flags = 'INBOX', ''
    if kind < 0.45:  # a person, often in a thread with our reply in Sent
        name, mail = PEOPLE[rng.randrange(len(PEOPLE))]
        subject, text = TOPICS[rng.randrange(len(TOPICS))]
        m['From'] = addr(name, mail)
        if mids and rng.random() < 0.4:
            parent = rng.choice(mids)
            m['In-Reply-To'] = parent[0]
            m['References'] = parent[0]
            subject = 'Re: ' + parent[1]
        m['Subject'] = subject
        m.set_content('%s\n\n%s\n\n-- \n%s' % ('Привет!' if rng.random() < 0.7 else 'Hi,', text, name))
        if rng.random() < 0.4:
            m.add_alternative('<html><body><p>%s</p><p>%s</p><p>— %s</p></body></html>' % (
                'Привет!', text, name), subtype='html')
        if rng.random() < 0.15:
            m.add_attachment(b'%PDF-1.4\n% demo\n' + bytes(rng.randrange(256) for _ in range(3000)),
                             maintype='application', subtype='pdf', filename='Документ %d.pdf' % i)
        elif rng.random() < 0.1:
            m.add_attachment(PNG, maintype='image', subtype='png', filename='photo_%d.png' % i)
        mids.append((m['Message-ID'], subject.replace('Re: ', '')))
        flags = 'S' if rng.random() < 0.6 else ''
        if rng.random() < 0.05:
            flags += 'F'
    elif kind < 0.70:  # newsletters
        name, mail, subj = NEWSLETTERS[rng.randrange(len(NEWSLETTERS))]
        m['From'] = addr(name, mail)
        m['Subject'] = subj.format(n=i)
        m['List-Unsubscribe'] = '<mailto:unsubscribe@%s>, <https://%s/unsubscribe?u=%d>' % (
            mail.split('@')[1], mail.split('@')[1], i)
        m['List-Unsubscribe-Post'] = 'List-Unsubscribe=One-Click'
        m['List-ID'] = '%s <list.%s>' % (name, mail.split('@')[1])
        m['Precedence'] = 'bulk'
        m.set_content('Откройте письмо в браузере: https://newsletter.example/view/%d' % i)
        m.add_alternative(newsletter_html(rng, name, i), subtype='html')
        flags = 'S' if rng.random() < 0.5 else ''
    elif kind < 0.85:  # receipts and orders
        name, mail, subj = RECEIPTS[rng.randrange(len(RECEIPTS))]
        m['From'] = addr(name, mail)
        m['Subject'] = subj.format(n=10000 + i)
        amount = rng.randrange(150, 25000)
        m.set_content('Спасибо за покупку! Сумма: %d ₽' % amount)
        m.add_alternative(receipt_html(subj.format(n=10000 + i), i, amount), subtype='html')
        flags = 'S' if rng.random() < 0.7 else ''
    else:  # strangers waiting in the screener
        name, mail = STRANGERS[rng.randrange(len(STRANGERS))]
        m['From'] = addr(name, mail)
        m['Subject'] = rng.choice(['Предложение о сотрудничестве', 'Вакансия: ведущий разработчик C++',
                                   'Invitation to speak at DevConf', 'Вопрос по вашему проекту'])
        m.set_content('Здравствуйте!\n\nХотел бы обсудить возможное сотрудничество. '
                      'Когда вам удобно созвониться?\n\nС уважением,\n%s' % (name or 'Отдел партнёрств'))
    return folder, flags, m


def reply(rng, i, me_addr, original, when):
    r = EmailMessage(policy=policy.SMTP)
    r['Date'] = email.utils.format_datetime(when)
    r['Message-ID'] = '<demo-sent-%d@example.test>' % i
    r['From'] = me_addr
    r['To'] = original['From']
    subject = str(original['Subject'])
    r['Subject'] = subject if subject.startswith('Re: ') else 'Re: ' + subject
    r['In-Reply-To'] = original['Message-ID']
    r['References'] = original['Message-ID']
    r.set_content(rng.choice(['Спасибо, посмотрю сегодня вечером.', 'Договорились!',
                              'Sounds good, thanks.', 'Отправил комментарии, глянь, пожалуйста.']) +
                  '\n\n> ' + original.get_body(('plain',)).get_content().strip().replace('\n', '\n> '))
    return r


class Maildir:
    def __init__(self, home):
        self.home, self.st = home, os.stat(home)
        self.chown = os.geteuid() == 0 and self.st.st_uid != 0
        self.n = 0

    def _dirs(self, folder):
        levels = [] if folder == 'INBOX' else folder.split('/')
        for depth in range(len(levels) + 1):
            md = os.path.join(self.home, 'Maildir', *map(mutf7, levels[:depth]))
            for d in [md] + [os.path.join(md, s) for s in ('cur', 'new', 'tmp')]:
                if not os.path.isdir(d):
                    os.makedirs(d)
                    if self.chown:
                        os.chown(d, self.st.st_uid, self.st.st_gid)
        return os.path.join(md, 'cur')

    def put(self, folder, flags, msg, when):
        data = msg.as_bytes()
        self.n += 1
        name = '%d.M%06dP%d.%s,S=%d:2,%s' % (int(time.time()), self.n, os.getpid(),
                                            socket.gethostname(), len(data), ''.join(sorted(flags)))
        path = os.path.join(self._dirs(folder), name)
        with open(path, 'wb') as f:
            f.write(data)
            if self.chown:
                os.fchown(f.fileno(), self.st.st_uid, self.st.st_gid)
        ts = when.timestamp()
        os.utime(path, (ts, ts))


class ImapBox:
    """The same mailbox put on any IMAP server as the user: each folder's messages, with
    their flags and dates, in one MULTIAPPEND (one APPEND each would make the server
    commit each)."""

    FLAGS = {'S': '\\Seen', 'F': '\\Flagged', 'R': '\\Answered'}

    def __init__(self, server, login, password):
        host, port = server.rsplit(':', 1)
        self.imap = imaplib.IMAP4(host, int(port))
        self.imap.login(login, password)
        self.folders = {}

    def put(self, folder, flags, msg, when):
        data = msg.as_bytes().replace(b'\r\n', b'\n').replace(b'\n', b'\r\n')
        self.folders.setdefault(folder, []).append((flags, when, data))

    def close(self):
        for folder, messages in self.folders.items():
            tag = self.imap._new_tag()
            command = tag + b' APPEND "' + folder.encode() + b'"'
            for flags, when, data in messages:
                marks = ' '.join(self.FLAGS[f] for f in sorted(flags))
                command += (b' (' + marks.encode() + b') ' +
                            imaplib.Time2Internaldate(when).encode() +
                            b' {%d+}\r\n' % len(data) + data)
            self.imap.send(command + b'\r\n')
            while True:
                line = self.imap.readline()
                if not line:
                    raise SystemExit('the server closed the connection')
                if line.startswith(tag + b' '):
                    if not line.startswith(tag + b' OK'):
                        raise SystemExit('APPEND to %s refused: %r' % (folder, line))
                    break
        self.imap.logout()


def main():
    ap = argparse.ArgumentParser()
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument('--home', help="the user's Dovecot home (the Maildir is written)")
    where.add_argument('--imap', metavar='HOST:PORT',
                       help='an IMAP server to APPEND to as --login/--password')
    ap.add_argument('--login')
    ap.add_argument('--password')
    ap.add_argument('--me', default='Алиса Петрова <alice@example.test>')
    ap.add_argument('--count', type=int, default=300)
    ap.add_argument('--seed', type=int, default=7)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    me_name, me_mail = email.utils.parseaddr(a.me)
    me = addr(me_name, me_mail)
    box = Maildir(a.home) if a.home else ImapBox(a.imap, a.login, a.password)
    now = time.time()
    # Oldest first (UIDs follow file order); the newest few arrive within the last hours.
    stamps = sorted(now - rng.random() * 60 * 86400 for _ in range(a.count - 5)) + \
             [now - (5 - k) * 1800 for k in range(5)]
    mids, sent = [], 0
    for i, ts in enumerate(stamps):
        when = email.utils.localtime(email.utils.datetime.datetime.fromtimestamp(ts))
        folder, flags, msg = build(rng, i, me, when, mids)
        box.put(folder, flags, msg, when)
        if msg['From'].addresses[0].addr_spec in [p[1] for p in PEOPLE] and 'S' in flags and rng.random() < 0.5:
            rts = min(ts + rng.randrange(600, 20000), now - 60)
            rwhen = email.utils.localtime(email.utils.datetime.datetime.fromtimestamp(rts))
            box.put('Sent', 'S', reply(rng, i, me, msg, rwhen), rwhen)
            sent += 1
    if isinstance(box, ImapBox):
        box.close()
    print('demo mailbox: %d messages in INBOX, %d in Sent' % (len(stamps), sent))


if __name__ == '__main__':
    main()
