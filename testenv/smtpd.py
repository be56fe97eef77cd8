#!/usr/bin/python3
"""Loopback SMTP server for tests (Debian python3-aiosmtpd, /usr/bin/python3).

Listeners (--listen MODE:PORT[:login-only], repeatable):
  plain     AUTH allowed without TLS, STARTTLS offered
  starttls  submission-like: AUTH advertised/accepted only after STARTTLS
  smtps     implicit TLS
  login-only suffix: only AUTH LOGIN is offered (no PLAIN)
  smtputf8 suffix: SMTPUTF8 is offered (addresses beyond ASCII accepted with it)
All listeners require AUTH before MAIL FROM. Credentials come from the same
passwd-file Dovecot uses ("user:{PLAIN}password:..."); "user@domain" logs in
as "user". Recipients: a local user (local part in passwd-file) is delivered
to Dovecot over LMTP (unix socket); a local part starting with "reject" gets
550; anything else is accepted and only spooled. Every accepted message is
also written to --spool as NNNNNN.eml plus NNNNNN.json (envelope, EHLO name, AUTH mechanism).
"""
import argparse, asyncio, itertools, json, logging, os, signal, smtplib, ssl, sys, time, warnings
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def load_users(path):
    users = {}
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith('#'):
                name, pw = line.split(':')[:2]
                users[name.lower()] = pw[len('{PLAIN}'):] if pw.startswith('{PLAIN}') else pw
    return users


class Users:
    """The passwd-file, read again whenever it changes: tests add users while we run."""

    def __init__(self, path):
        self.path, self.mtime, self.map = path, None, {}

    def _fresh(self):
        m = os.stat(self.path).st_mtime_ns
        if m != self.mtime:
            self.map, self.mtime = load_users(self.path), m
        return self.map

    def get(self, key):
        return self._fresh().get(key)

    def __contains__(self, key):
        return key in self._fresh()


class Authenticator:
    def __init__(self, users):
        self.users = users

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user = auth_data.login.decode('utf-8', 'replace').split('@')[0].lower()
        ok = self.users.get(user) == auth_data.password.decode('utf-8', 'replace')
        logging.info('AUTH %s user=%s ok=%s', mechanism, user, ok)
        if ok:
            session.auth_mechanism = mechanism  # recorded in the envelope JSON
        return AuthResult(success=ok, handled=False, auth_data=user if ok else None)


class Handler:
    def __init__(self, users, lmtp_socket, spool):
        self.users, self.lmtp_socket, self.spool = users, lmtp_socket, spool
        os.makedirs(spool, exist_ok=True)
        self.counter = itertools.count(len(os.listdir(spool)) // 2 + 1)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split('@')[0].lower()
        if local.startswith('reject'):
            return '550 5.1.1 <%s>: Recipient address rejected' % address
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return '250 2.1.5 OK'

    def _deliver(self, envelope):
        local_rcpts = [r for r in envelope.rcpt_tos if r.split('@')[0].lower() in self.users]
        if not local_rcpts:
            return {}
        refused = {}
        with smtplib.LMTP(self.lmtp_socket) as lmtp:
            # One transaction per recipient: LMTP answers DATA once per recipient, and
            # smtplib reads only one answer (the next would be taken for QUIT's).
            for rcpt in local_rcpts:
                try:
                    refused.update(lmtp.sendmail(
                        envelope.mail_from, [rcpt], envelope.original_content,
                        mail_options=[o for o in envelope.mail_options if o.startswith('BODY=')]))
                except smtplib.SMTPException as e:
                    refused[rcpt] = str(e)
        if len(refused) == len(local_rcpts):
            raise RuntimeError('LMTP refused every local recipient: %r' % refused)
        return refused

    async def handle_DATA(self, server, session, envelope):
        n = next(self.counter)
        base = os.path.join(self.spool, '%06d' % n)
        with open(base + '.eml', 'wb') as f:
            f.write(envelope.original_content)
        with open(base + '.json', 'w') as f:
            json.dump({'mail_from': envelope.mail_from, 'rcpt_tos': envelope.rcpt_tos,
                       'mail_options': envelope.mail_options, 'auth_user': session.auth_data,
                       'ehlo': session.host_name,
                       'auth_mechanism': getattr(session, 'auth_mechanism', None),
                       'tls': session.ssl is not None or server.transport.get_extra_info('sslcontext') is not None,
                       'time': time.time()}, f)
        try:
            refused = await asyncio.get_running_loop().run_in_executor(None, self._deliver, envelope)
        except Exception as e:  # LMTP down or every local recipient failed
            logging.exception('LMTP delivery failed')
            return '451 4.3.0 Local delivery failed: %s' % e
        if refused:
            logging.warning('LMTP refused %r', refused)
        logging.info('queued %s from=%s to=%s', base, envelope.mail_from, envelope.rcpt_tos)
        return '250 2.0.0 Ok: queued as %06d' % n


def main():
    os.closerange(3, 1024)  # don't keep the caller's pipes (e.g. `start.sh | tee`) open
    ap = argparse.ArgumentParser()
    ap.add_argument('--passwd', required=True)
    ap.add_argument('--lmtp', required=True, help='Dovecot LMTP unix socket')
    ap.add_argument('--spool', required=True)
    ap.add_argument('--cert', required=True)
    ap.add_argument('--key', required=True)
    ap.add_argument('--listen', action='append', required=True)
    ap.add_argument('--host', default='127.0.0.1')
    ap.add_argument('--pidfile')
    ap.add_argument('--log')
    a = ap.parse_args()
    warnings.filterwarnings('ignore', 'Requiring AUTH while not requiring TLS')  # plain/smtps ports, on purpose
    logging.basicConfig(filename=a.log, level=logging.INFO,
                        format='%(asctime)s %(levelname)s %(name)s: %(message)s')
    users = Users(a.passwd)
    handler, auth = Handler(users, a.lmtp, a.spool), Authenticator(users)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    servers = []
    for spec in a.listen:
        mode, port, *flags = spec.split(':')
        kw = dict(hostname='mail.example.test', authenticator=auth, auth_required=True,
                  auth_exclude_mechanism=['PLAIN'] if 'login-only' in flags else None,
                  enable_SMTPUTF8='smtputf8' in flags,
                  data_size_limit=50 * 1024 * 1024, loop=loop)
        if mode == 'plain':
            factory = lambda kw=kw: SMTP(handler, tls_context=ctx, auth_require_tls=False, **kw)
            server_ssl = None
        elif mode == 'starttls':
            factory = lambda kw=kw: SMTP(handler, tls_context=ctx, auth_require_tls=True, **kw)
            server_ssl = None
        elif mode == 'smtps':
            # aiosmtpd does not know the socket is already TLS, so it must not
            # demand STARTTLS before AUTH here.
            factory = lambda kw=kw: SMTP(handler, auth_require_tls=False, **kw)
            server_ssl = ctx
        else:
            sys.exit('bad --listen ' + spec)
        servers.append(loop.run_until_complete(
            loop.create_server(factory, a.host, int(port), ssl=server_ssl, reuse_address=True)))
        logging.info('listening %s', spec)
    if a.pidfile:
        with open(a.pidfile, 'w') as f:
            f.write('%d\n' % os.getpid())
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    try:
        loop.run_forever()
    finally:
        for s in servers:
            s.close()
        if a.pidfile and os.path.exists(a.pidfile):
            os.unlink(a.pidfile)


if __name__ == '__main__':
    main()
