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
import argparse, asyncio, base64, itertools, json, logging, os, signal, smtplib, ssl, sys, time
import urllib.parse, urllib.request, warnings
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


# What a refused bearer token gets (RFC 7628 / XOAUTH2): a base64 JSON challenge that the
# client answers (empty line, or ^A for OAUTHBEARER) before the final 535.
BEARER_FAILURE = {'status': '401', 'schemes': 'bearer', 'scope': 'mail'}


def introspect(url, token):
    """The user a bearer token belongs to, None for a token that is not active. Raises
    OSError when the endpoint cannot be reached or fails."""
    data = urllib.parse.urlencode({'token': token}).encode()
    with urllib.request.urlopen(url, data, timeout=5) as r:
        j = json.load(r)
    return j.get('username') if j.get('active') is True else None


class Handler:
    def __init__(self, users, lmtp_socket, spool, introspect_url=None):
        self.users, self.lmtp_socket, self.spool = users, lmtp_socket, spool
        self.introspect_url = introspect_url
        os.makedirs(spool, exist_ok=True)
        self.counter = itertools.count(len(os.listdir(spool)) // 2 + 1)

    # ---- bearer tokens: aiosmtpd offers a mechanism for each auth_<MECH> method ----
    async def _bearer(self, server, args, mech):
        if len(args) == 2:
            blob = args[1]
        else:  # no initial response: an empty challenge asks for it
            r = await server.challenge_auth('')
            if not isinstance(r, bytes):
                return AuthResult(success=False, handled=True)
            blob = base64.b64encode(r).decode()
        try:
            raw = base64.b64decode(blob, validate=True).decode()
        except Exception:
            await server.push('501 5.5.2 Cannot decode base64')
            return AuthResult(success=False, handled=True)
        fields = dict(kv.split('=', 1) for kv in raw.split('\x01') if '=' in kv)
        if mech == 'XOAUTH2':  # user=U ^A auth=Bearer T ^A ^A
            user = fields.get('user', '')
        else:  # n,a=U, ^A host=.. ^A port=.. ^A auth=Bearer T ^A ^A
            gs2 = raw.split('\x01', 1)[0].split(',')
            user = next((p[2:] for p in gs2 if p.startswith('a=')), '')
            user = user.replace('=2C', ',').replace('=3D', '=')
        auth = fields.get('auth', '')
        token = auth[7:] if auth.lower().startswith('bearer ') else ''
        try:
            who = await asyncio.get_running_loop().run_in_executor(
                None, introspect, self.introspect_url, token) if token else None
        except OSError:
            logging.info('AUTH %s user=%s: introspection unavailable', mech, user)
            await server.push('454 4.7.0 Temporary authentication failure')
            return AuthResult(success=False, handled=True)
        ok = bool(who) and who == user.split('@')[0].lower()
        logging.info('AUTH %s user=%s ok=%s', mech, user, ok)
        if ok:
            server.session.auth_mechanism = mech
            return AuthResult(success=True, auth_data=who)
        await server.challenge_auth(json.dumps(BEARER_FAILURE))
        await server.push('535 5.7.8 Authentication credentials invalid')
        return AuthResult(success=False, handled=True)

    async def auth_XOAUTH2(self, server, args):
        return await self._bearer(server, args, 'XOAUTH2')

    async def auth_OAUTHBEARER(self, server, args):
        return await self._bearer(server, args, 'OAUTHBEARER')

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
    ap.add_argument('--introspect', help='RFC 7662 endpoint checking XOAUTH2/OAUTHBEARER tokens')
    ap.add_argument('--pidfile')
    ap.add_argument('--log')
    a = ap.parse_args()
    warnings.filterwarnings('ignore', 'Requiring AUTH while not requiring TLS')  # plain/smtps ports, on purpose
    logging.basicConfig(filename=a.log, level=logging.INFO,
                        format='%(asctime)s %(levelname)s %(name)s: %(message)s')
    users = Users(a.passwd)
    handler, auth = Handler(users, a.lmtp, a.spool, a.introspect), Authenticator(users)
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
