#!/usr/bin/python3
"""Loopback OAuth2 authorization server for tests (stdlib only).

  GET  /authorize   authorization code flow; PKCE S256 is required and the redirect_uri
                    must be http on a loopback address (RFC 8252). No login page: the
                    user is the local part of login_hint (or --user). Answers 302 to
                    redirect_uri?code=..&state=..
  POST /token       grant_type=authorization_code (code_verifier checked against the
                    challenge, redirect_uri and client_id as at /authorize) or
                    refresh_token (the refresh token is rotated: the old one stops working)
  POST /revoke      RFC 7009: token=<refresh or access token>
  POST /introspect  RFC 7662 for Dovecot and the SMTP server: {"active": true, "username": ..}
Test controls (form fields):
  POST /test/down      what=authorize|token|introspect  on=1|0   (a "down" endpoint answers 503)
  POST /test/issue     user=U   -> a fresh token pair as /token gives it, without the flow
  POST /test/expire    user=U   every access token of U expires now
  POST /test/revoke    user=U   every refresh token of U stops working (password changed)
  POST /test/lifetime  seconds=N   lifetime of the access tokens issued from now on
  GET  /test/stats     counts of the grants served, per kind
Every request is appended to --log as one JSON line with the secrets left out.
"""
import argparse, base64, hashlib, json, os, secrets, signal, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs, urlencode

LOCK = threading.Lock()
ACCESS, CODES, REFRESH = {}, {}, {}
DOWN = set()
STATS = {'authorization_code': 0, 'refresh_token': 0, 'introspect': 0}
ARGS = None
LIFETIME = [3600]
LOOPBACK = ('127.0.0.1', 'localhost', '::1')


def challenge_of(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b'=').decode()


def issue(user):
    at, rt = 'at-' + secrets.token_urlsafe(24), 'rt-' + secrets.token_urlsafe(24)
    ACCESS[at] = {'username': user, 'exp': time.time() + LIFETIME[0]}
    REFRESH[rt] = user
    return {'access_token': at, 'token_type': 'Bearer', 'expires_in': LIFETIME[0],
            'refresh_token': rt, 'scope': 'mail'}


class H(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, fmt, *a):
        pass

    def _send(self, code, obj=None, headers=()):
        body = json.dumps(obj).encode() if obj is not None else b''
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if obj is not None:
            self.send_header('Content-Type', 'application/json')
        self.send_header('Cache-Control', 'no-store')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _record(self, path, form):
        if ARGS.log:
            shown = {k: ('…' if k in ('token', 'refresh_token', 'code', 'code_verifier') else v)
                     for k, v in form.items()}
            with LOCK, open(ARGS.log, 'a') as f:
                f.write(json.dumps({'t': time.time(), 'method': self.command, 'path': path,
                                    'form': shown}) + '\n')

    def _introspect(self, token):
        with LOCK:
            STATS['introspect'] += 1
            info = ACCESS.get(token)
        if not info or info['exp'] <= time.time():
            return self._send(200, {'active': False})
        return self._send(200, {'active': True, 'username': info['username'], 'scope': 'mail',
                                'token_type': 'Bearer', 'exp': int(info['exp'])})

    def do_GET(self):
        u = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(u.query).items()}
        self._record(u.path, q)
        if u.path == '/test/stats':
            with LOCK:
                return self._send(200, dict(STATS))
        if u.path != '/authorize':
            return self._send(404, {'error': 'not_found'})
        if 'authorize' in DOWN:
            return self._send(503, {'error': 'temporarily_unavailable'})
        ru = urlsplit(q.get('redirect_uri', ''))
        if ru.scheme != 'http' or ru.hostname not in LOOPBACK:
            return self._send(400, {'error': 'invalid_request',
                                    'error_description': 'redirect_uri must be loopback'})
        if q.get('response_type') != 'code' or q.get('code_challenge_method') != 'S256' \
                or not q.get('code_challenge') or not q.get('client_id'):
            return self._send(400, {'error': 'invalid_request',
                                    'error_description': 'PKCE S256 and client_id required'})
        user = q.get('login_hint', ARGS.user).split('@')[0].lower()
        code = secrets.token_urlsafe(16)
        with LOCK:
            CODES[code] = dict(challenge=q['code_challenge'], redirect_uri=q['redirect_uri'],
                               client_id=q['client_id'], user=user)
        sep = '&' if ru.query else '?'
        loc = q['redirect_uri'] + sep + urlencode({'code': code, 'state': q.get('state', '')})
        return self._send(302, None, [('Location', loc)])

    def do_POST(self):
        n = int(self.headers.get('Content-Length') or 0)
        form = {k: v[0] for k, v in parse_qs(self.rfile.read(n).decode()).items()}
        path = urlsplit(self.path).path
        self._record(path, form)
        if path == '/introspect':
            if 'introspect' in DOWN:
                return self._send(503, {'error': 'temporarily_unavailable'})
            return self._introspect(form.get('token', ''))
        if path.startswith('/test/'):
            return self._control(path[6:], form)
        if path == '/revoke':
            with LOCK:
                REFRESH.pop(form.get('token', ''), None)
                ACCESS.pop(form.get('token', ''), None)
            return self._send(200, {})
        if path != '/token':
            return self._send(404, {'error': 'not_found'})
        if 'token' in DOWN:
            return self._send(503, {'error': 'temporarily_unavailable'})
        gt = form.get('grant_type')
        with LOCK:
            if gt == 'authorization_code':
                c = CODES.pop(form.get('code', ''), None)
                if not c or c['redirect_uri'] != form.get('redirect_uri') \
                        or c['client_id'] != form.get('client_id') \
                        or challenge_of(form.get('code_verifier', '')) != c['challenge']:
                    return self._send(400, {'error': 'invalid_grant'})
                user = c['user']
            elif gt == 'refresh_token':
                user = REFRESH.pop(form.get('refresh_token', ''), None)
                if not user:
                    return self._send(400, {'error': 'invalid_grant',
                                            'error_description': 'Token has been expired or revoked.'})
            else:
                return self._send(400, {'error': 'unsupported_grant_type'})
            STATS[gt] += 1
            answer = issue(user)
        self._send(200, answer)

    def _control(self, what, form):
        user = form.get('user', '').split('@')[0].lower()
        with LOCK:
            if what == 'down':
                (DOWN.add if form.get('on') == '1' else DOWN.discard)(form.get('what'))
                return self._send(200, {'down': sorted(DOWN)})
            if what == 'issue':
                return self._send(200, issue(user))
            if what == 'expire':
                for info in ACCESS.values():
                    if info['username'] == user:
                        info['exp'] = time.time() - 1
                return self._send(200, {})
            if what == 'revoke':
                for rt in [rt for rt, u in REFRESH.items() if u == user]:
                    del REFRESH[rt]
                return self._send(200, {})
            if what == 'lifetime':
                LIFETIME[0] = int(form.get('seconds', '3600'))
                return self._send(200, {})
        return self._send(404, {'error': 'not_found'})


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument('--port', type=int, required=True)
    ap.add_argument('--user', default='alice')
    ap.add_argument('--log')
    ap.add_argument('--pidfile')
    ARGS = ap.parse_args()
    srv = ThreadingHTTPServer(('127.0.0.1', ARGS.port), H)
    srv.daemon_threads = True
    if ARGS.pidfile:
        with open(ARGS.pidfile, 'w') as f:
            f.write('%d\n' % os.getpid())
    signal.signal(signal.SIGTERM, lambda *a: threading.Thread(target=srv.shutdown).start())
    srv.serve_forever()


if __name__ == '__main__':
    main()
