#!/usr/bin/env python3
"""Independent SigV4 reference for the signer tests, computed with botocore.

Reads a JSON list of cases from the file named by the first argument and
prints one line per case:
  presign: <encoded path>\t<X-Amz-Signature>\t<X-Amz-SignedHeaders>
  header:  <Authorization header value>
Each case: kind ("presign" or "header"), scheme, host, bucket (empty for
virtual-host requests whose host already names it), key, method, query (list
of [name, value]), headers (object), body (header kind), expires (presign
kind), access_key, secret_key, region, time ("YYYYmmddTHHMMSSZ").
The object key is encoded here with urllib's quote(key, safe='/~').
"""
import datetime
import datetime as _dt
import json
import sys
from urllib.parse import parse_qs, quote, urlencode, urlsplit

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def fixed_clock(moment):
    # botocore reads the clock through datetime.datetime.utcnow() (older
    # releases) or botocore.auth.get_current_datetime() (newer ones).
    class Fixed(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return moment

        @classmethod
        def now(cls, tz=None):
            return moment if tz is None else moment.replace(tzinfo=tz)

    class Module:
        datetime = Fixed
        timezone = _dt.timezone
        timedelta = _dt.timedelta

    botocore.auth.datetime = Module
    if hasattr(botocore.auth, 'get_current_datetime'):
        botocore.auth.get_current_datetime = lambda *a, **k: moment


def url_of(case):
    path = '/'
    if case['bucket']:
        path += quote(case['bucket'], safe='')
        if case['key']:
            path += '/'
    path += quote(case['key'], safe='/~')
    url = '%s://%s%s' % (case['scheme'], case['host'], path)
    if case['query']:
        url += '?' + urlencode([tuple(p) for p in case['query']], quote_via=quote, safe='-_.~')
    return url, path


def main():
    with open(sys.argv[1], encoding='utf-8') as f:
        cases = json.load(f)
    for case in cases:
        moment = datetime.datetime.strptime(case['time'], '%Y%m%dT%H%M%SZ')
        fixed_clock(moment)
        creds = Credentials(case['access_key'], case['secret_key'])
        url, path = url_of(case)
        if case['kind'] == 'presign':
            req = AWSRequest(method=case['method'], url=url, headers=dict(case['headers']))
            botocore.auth.S3SigV4QueryAuth(creds, 's3', case['region'],
                                           expires=case['expires']).add_auth(req)
            q = parse_qs(urlsplit(req.url).query)
            print('%s\t%s\t%s' % (path, q['X-Amz-Signature'][0], q['X-Amz-SignedHeaders'][0]))
        else:
            req = AWSRequest(method=case['method'], url=url, headers=dict(case['headers']),
                             data=case['body'].encode('utf-8'))
            botocore.auth.S3SigV4Auth(creds, 's3', case['region']).add_auth(req)
            print(req.headers['Authorization'])


if __name__ == '__main__':
    main()
