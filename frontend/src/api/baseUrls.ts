import { WEB_SERVICE_SETTING } from '../settings';

/** Splits a list of base URLs (commas or white space) and drops trailing slashes. */
export function parseBaseUrls(text: string): string[] {
  const seen = new Set<string>();
  for (const item of text.split(/[\s,]+/)) {
    const url = item.trim().replace(/\/+$/, '');
    if (url) seen.add(url);
  }
  return [...seen];
}

/**
 * The web service's base URLs. A host may point the page elsewhere (the web
 * host does, so tests can use a fake service on loopback) with
 * <meta name="tarvo-web-service" content="…">.
 */
export function webServiceBaseUrls(doc: Document = document): string[] {
  const meta = doc.querySelector('meta[name="tarvo-web-service"]')?.getAttribute('content')?.trim();
  return parseBaseUrls(meta ? meta : WEB_SERVICE_SETTING);
}
