// The maker's pages behind the external links (opened in the system browser).
export const SITE_URL = 'https://quorvane.app';
export const LINKS = {
  reportBug: `${SITE_URL}/report-bug`,
  featureRequest: `${SITE_URL}/feature-request`,
  help: `${SITE_URL}/help`,
} as const;
