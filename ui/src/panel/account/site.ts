// The maker's web site, set by the page's build (vite.config.ts).
declare const __NIMBET_SITE_ROOT__: string;

export const SITE_ROOT: string = __NIMBET_SITE_ROOT__;
export const TERMS_URL = `${SITE_ROOT}/terms`;
export const PRIVACY_URL = `${SITE_ROOT}/privacy`;
